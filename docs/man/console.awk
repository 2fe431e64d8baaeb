# awk -v table=docs/console.md -v version=V -f docs/man/console.awk docs/man/gateway.8.in
# Copies the page with @VERSION@ made V and puts, in place of the line
# ".\" @CONSOLE_LINES@", one
# entry for each row of the table of console lines in the user docs: the
# line itself (a <...> placeholder in italics), when it appears, what it
# means and what to do. So the manual page lists exactly the lines the docs
# list, which a test keeps true to the gateway's sources.

# Text for roff: backslashes doubled, hyphens in commands kept as minus signs.
function esc(s, code) {
    gsub(/\\/, "\\e", s)
    if (code)
        gsub(/-/, "\\-", s)
    return s
}

# A cell of prose: `code` in bold, [text](link) as its text.
function prose(s,    out, i, j) {
    while (match(s, /\[[^]]*\]\([^)]*\)/)) {
        link = substr(s, RSTART, RLENGTH)
        sub(/\]\(.*$/, "", link)
        s = substr(s, 1, RSTART - 1) substr(link, 2) substr(s, RSTART + RLENGTH)
    }
    out = ""
    while ((i = index(s, "`")) > 0) {
        j = index(substr(s, i + 1), "`")
        if (j == 0)
            break
        out = out esc(substr(s, 1, i - 1), 0) "\\fB" esc(substr(s, i + 1, j - 1), 1) "\\fR"
        s = substr(s, i + j + 1)
    }
    return out esc(s, 0)
}

# A sentence ends with a full stop, once.
function stop(s) {
    return s ~ /[.!?]$/ ? s : s "."
}

function capital(s) {
    return toupper(substr(s, 1, 1)) substr(s, 2)
}

# The console line: bold, with each <placeholder> in italics.
function line_text(s,    out) {
    out = ""
    while (match(s, /<[^>]+>/)) {
        out = out esc(substr(s, 1, RSTART - 1), 1) "\\fI" esc(substr(s, RSTART + 1, RLENGTH - 2), 1) "\\fB"
        s = substr(s, RSTART + RLENGTH)
    }
    return "\\fB" out esc(s, 1) "\\fR"
}

function entries(    row, n, cells, rest, at, line) {
    n = 0
    if ((getline row < table) < 0) {
        # No table: the page says where the lines are, and the manual
        # pages' test fails on every line the code writes.
        print "console.awk: cannot read " table > "/dev/stderr"
        print "The console lines are listed in the user docs, docs/console.md."
        return
    }
    close(table)
    while ((getline row < table) > 0) {
        if (row !~ /^\| `/)
            continue
        # The line is the first cell's code span; the other cells follow it.
        rest = substr(row, 4)
        at = index(rest, "` | ")
        if (at == 0)
            continue
        line = substr(rest, 1, at - 1)
        rest = substr(rest, at + 4)
        sub(/ *\|$/, "", rest)
        split(rest, cells, / \| /)
        print ".TP"
        print "\\&" line_text(line)
        print "\\&\\fIWhen:\\fR " stop(prose(cells[2]) " (" cells[1] ")")
        print ".br"
        print "\\&" capital(stop(prose(cells[3])))
        print ".br"
        print "\\&\\fIWhat to do:\\fR " stop(prose(cells[4]))
        ++n
    }
    close(table)
    if (n == 0) {
        print "console.awk: no console lines in " table > "/dev/stderr"
        exit 1
    }
}

$0 == ".\\\" @CONSOLE_LINES@" { entries(); next }
{ gsub(/@VERSION@/, version); print }
