#!/bin/sh
# The pavix-xdb command line: output formats, exit statuses, refusal of bad
# sources without touching the output, and the make/dump round trip on the
# shipped database.
#   xdb_cli_test.sh PAVIX_XDB SOURCE_DIR
set -u
XDB=$1
SHIPPED=$2/data/geo/ip2region.xdb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect_status WANT CMD...: runs CMD with stdout and stderr kept in $work.
expect_status() {
    want=$1
    shift
    "$@" >"$work/out" 2>"$work/err"
    got=$?
    [ "$got" -eq "$want" ] || fail "$* exited $got, not $want: $(cat "$work/err")"
}

expect_file() {
    if ! cmp -s "$1" "$2"; then
        fail "$3"
        diff "$1" "$2" | head -20 >&2
    fi
}

# Usage errors.
expect_status 2 "$XDB"
grep -q 'usage: pavix-xdb' "$work/err" || fail "usage text missing"
expect_status 2 "$XDB" make only-one-argument
expect_status 2 "$XDB" frobnicate x

# A tiny source builds, verifies and searches.
cat >"$work/tiny.txt" <<'EOF'
0.0.0.0|1.0.0.255|Reserved|Reserved|Reserved|0|0
1.0.1.0|1.0.3.255|中国|福建省|福州市|电信|CN
1.0.4.0|255.255.255.255|United States|0|0|0|US
EOF
expect_status 0 env SOURCE_DATE_EPOCH=1709087558 "$XDB" make "$work/tiny.txt" "$work/tiny.xdb"
expect_status 0 "$XDB" verify "$work/tiny.xdb"
grep -q '^created: 2024-02-28 02:32:38 UTC (1709087558)$' "$work/out" || fail "SOURCE_DATE_EPOCH not used: $(cat "$work/out")"
[ "$(stat -c %a "$work/tiny.xdb")" = 644 ] || fail "made file is not mode 0644"

printf '1.0.1.1\t中国|福建省|福州市|电信|CN\n001.000.001.001\t中国|福建省|福州市|电信|CN\n200.1.2.3\tUnited States|0|0|0|US\n256.1.1.1\t-\n1.0.1.1 \t-\n::1\t-\n' >"$work/want"
expect_status 0 "$XDB" search "$work/tiny.xdb" 1.0.1.1 001.000.001.001 200.1.2.3 256.1.1.1 '1.0.1.1 ' ::1
expect_file "$work/want" "$work/out" "search output"
printf '1.0.1.1\n001.000.001.001\n200.1.2.3\n256.1.1.1\n1.0.1.1 \n::1\n' >"$work/in"
expect_status 0 sh -c '"$1" search "$2" <"$3"' - "$XDB" "$work/tiny.xdb" "$work/in"
expect_file "$work/want" "$work/out" "search from standard input"

expect_status 0 "$XDB" dump "$work/tiny.xdb"
expect_file "$work/tiny.txt" "$work/out" "dump of the tiny database"

# A refused source names its line and leaves the existing output alone.
cp "$work/tiny.xdb" "$work/keep.xdb"
printf '0.0.0.0|1.0.0.255|A|0|0|0|0\n1.0.0.0|255.255.255.255|B|0|0|0|0\n' >"$work/overlap.txt"
expect_status 1 "$XDB" make "$work/overlap.txt" "$work/tiny.xdb"
grep -q 'overlap.txt: line 2: overlap: 1.0.0.0' "$work/err" || fail "overlap not reported by line: $(cat "$work/err")"
expect_file "$work/keep.xdb" "$work/tiny.xdb" "a refused make changed its output"
[ "$(ls "$work" | grep -c xdb)" -eq 2 ] || fail "a refused make left files: $(ls "$work")"
expect_status 1 "$XDB" make "$work/missing.txt" "$work/out.xdb"
[ ! -e "$work/out.xdb" ] || fail "make of a missing source created its output"

# Faults are named with their offset; unreadable files are refused.
cp "$work/tiny.xdb" "$work/bad.xdb"
printf '\002' | dd of="$work/bad.xdb" bs=1 seek=2 conv=notrunc 2>/dev/null
expect_status 1 "$XDB" verify "$work/bad.xdb"
grep -q 'offset 2: index policy 2 is not 1' "$work/err" || fail "verify fault: $(cat "$work/err")"
head -c 1000 "$work/tiny.xdb" >"$work/short.xdb"
expect_status 1 "$XDB" search "$work/short.xdb" 1.0.1.1
expect_status 1 "$XDB" verify "$work/nonexistent.xdb"
expect_status 1 "$XDB" verify "$work"          # a read error is a failure, not an abort
expect_status 1 "$XDB" search "$work" 1.0.1.1
# Long enough to open, too short for the index: lookups find nothing.
for size in 1024 2048 300000; do
    head -c $size "$work/tiny.xdb" >"$work/cut.xdb"
    expect_status 0 "$XDB" search "$work/cut.xdb" 5.1.2.3 200.1.2.3
    [ "$(cut -f2 "$work/out")" = "$(printf -- '-\n-')" ] || fail "search of a $size-byte file: $(cat "$work/out")"
done
cp "$work/tiny.xdb" "$work/v4.xdb"
printf '\004' | dd of="$work/v4.xdb" bs=1 seek=0 conv=notrunc 2>/dev/null
expect_status 1 "$XDB" verify "$work/v4.xdb"
grep -q 'offset 0: structure version 4' "$work/err" || fail "version fault: $(cat "$work/err")"

# A region that would not survive dump and make (a line break in it) is
# refused; a runaway line is shown cut.
printf '0.0.0.0|255.255.255.255|B|0|0|0|BB\r\r\n' >"$work/cr.txt"
expect_status 1 "$XDB" make "$work/cr.txt" "$work/cr.xdb"
grep -q 'line 1: the region "B|0|0|0|BB\\x0d" contains a control character' "$work/err" \
    || fail "control character: $(cat "$work/err")"
head -c 100000 /dev/zero | tr '\0' x >"$work/runaway.txt"
expect_status 1 "$XDB" make "$work/runaway.txt" "$work/runaway.xdb"
[ "$(wc -c <"$work/err")" -lt 300 ] || fail "a runaway line was echoed whole"

# The shipped database survives dump, make and dump unchanged.
expect_status 0 "$XDB" verify "$SHIPPED"
expect_status 0 "$XDB" dump "$SHIPPED"
mv "$work/out" "$work/shipped.txt"
expect_status 0 "$XDB" make "$work/shipped.txt" "$work/shipped.xdb"
expect_status 0 "$XDB" dump "$work/shipped.xdb"
expect_file "$work/shipped.txt" "$work/out" "make of the shipped database's dump"

[ "$failures" -eq 0 ] || exit 1
echo "pavix-xdb command line: all checks passed"
