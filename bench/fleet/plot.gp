# The fleet bench's plot: the poll cycle, and the boards answering, over
# time, with the faults marked (faults.gp, written by the poller).
#   gnuplot -e "dir='OUT_DIR'" bench/fleet/plot.gp
set terminal pngcairo size 1200,800 font ',10'
set output dir.'/fleet.png'
stats dir.'/cycles.dat' using 1 nooutput
tmax = STATS_max + 1
stats dir.'/samples.dat' using 4 nooutput
nmax = STATS_max
set multiplot layout 2,1 title sprintf('Fleet of %d boards: one master polling every board once a cycle', nmax)
set grid
# The same margins in both plots, so that their time axes line up.
set lmargin at screen 0.07
set rmargin at screen 0.98
set key bottom right opaque box
set xlabel 'seconds since the poller started'
set xrange [0:tmax]
load dir.'/faults.gp'
set ylabel 'poll cycle (ms)'
set logscale y
plot dir.'/cycles.dat' using 1:2 with linespoints pt 7 ps 0.4 lc rgb '#1f4e9a' title 'poll cycle: every board polled'
unset logscale y
set ylabel 'boards'
set yrange [0:nmax * 1.1 + 1]
plot dir.'/cycles.dat' using 1:3 with steps lw 2 lc rgb '#2a8a2a' title 'answering in the cycle', \
     dir.'/samples.dat' using 1:4 with steps lc rgb '#8a8a2a' title 'connected', \
     dir.'/samples.dat' using 1:2 with steps lw 2 lc rgb '#b02020' title 'half-open at the gateways (all)'
unset multiplot
