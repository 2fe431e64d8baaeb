# The fleet bench's plot: the poll cycle, and the boards answering, over
# time, with the faults marked (faults.gp, written by the poller).
#   gnuplot -e "dir='OUT_DIR'" bench/fleet/plot.gp
set terminal pngcairo size 1200,800 font ',10'
set output dir.'/fleet.png'
set multiplot layout 2,1 title 'Fleet: one master polling every board once a cycle'
set grid
set key top right opaque
set xlabel 'seconds since the poller started'
load dir.'/faults.gp'
set ylabel 'poll cycle (ms)'
set logscale y
plot dir.'/cycles.dat' using 1:2 with linespoints pt 7 ps 0.4 lc rgb '#1f4e9a' title 'poll cycle'
unset logscale y
set ylabel 'boards'
set yrange [0:*]
plot dir.'/cycles.dat' using 1:3 with steps lw 2 lc rgb '#2a8a2a' title 'answering in the cycle', \
     dir.'/samples.dat' using 1:4 with steps lc rgb '#8a8a2a' title 'connected', \
     dir.'/samples.dat' using 1:2 with steps lw 2 lc rgb '#b02020' title 'half-open at the gateways'
unset multiplot
