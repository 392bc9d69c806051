#!/usr/bin/env bash
# The example program (qv_decode_jpeg) as a user meets it: a whole file
# against djpeg, every cut of a small baseline file (the rows decoded before
# the cut equal the whole file's, the rest is grey, a warning names the row,
# exit 0) and of its progressive twin (a picture and a warning, exit 0), and
# a frame that claims 65,535 x 65,535 pixels decoded under a memory limit
# far below one picture buffer.
# Usage: decode_jpeg_test.sh <qv_decode_jpeg> <work dir>
set -eu
prog=$1
work=$2
mkdir -p "$work"
cd "$work"
for tool in cjpeg djpeg jpegtran convert python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing oracle tool $tool"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done

convert -size 61x45 -seed 3 plasma:fractal small.ppm
cjpeg -quality 85 -sample 2x2 -outfile small.jpg small.ppm
jpegtran -progressive -outfile smallp.jpg small.jpg

"$prog" small.jpg whole.ppm 4096 4096 > /dev/null
djpeg -nosmooth -dct int -ppm small.jpg > ref.ppm
"$prog" smallp.jpg wholep.ppm 4096 4096 > /dev/null

python3 - "$prog" <<'PY'
import subprocess, sys, re
prog = sys.argv[1]

def ppm(path):
    d = open(path, 'rb').read()
    parts = d.split(b'\n', 3)
    w, h = map(int, parts[1].split())
    return w, h, parts[3]

def sos_end(data):
    i = data.index(b'\xff\xda')
    return i + 2 + (data[i + 2] << 8 | data[i + 3])

w, h, whole = ppm('whole.ppm')
_, _, ref = ppm('ref.ppm')
worst = max(abs(a - b) for a, b in zip(whole, ref))
assert worst <= 4, f'whole file: {worst} levels off djpeg'
row = w * 3
failures = []
for name, wholefile in (('small.jpg', 'whole.ppm'), ('smallp.jpg', 'wholep.ppm')):
    data = open(name, 'rb').read()
    _, _, full = ppm(wholefile)
    start = sos_end(data)
    for cut in range(start, len(data) - 2):
        open('cut.jpg', 'wb').write(data[:cut])
        r = subprocess.run([prog, 'cut.jpg', 'cut.ppm', '4096', '4096'], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append(f'{name} cut at {cut}: exit {r.returncode}: {r.stderr.strip()}')
            continue
        cw, ch, px = ppm('cut.ppm')
        if (cw, ch, len(px)) != (w, h, len(full)):
            failures.append(f'{name} cut at {cut}: picture of {cw}x{ch}')
            continue
        if 'failed' in r.stderr:
            failures.append(f'{name} cut at {cut}: reported as a failure ({r.stderr.strip()})')
        m = re.search(r'warning: .* at output row (\d+) of (\d+)', r.stderr)
        if name == 'small.jpg':
            if not m:
                failures.append(f'{name} cut at {cut}: no warning ({r.stderr.strip()})')
                continue
            done = int(m.group(1))
            if px[:done * row] != full[:done * row]:
                failures.append(f'{name} cut at {cut}: decoded rows differ from the whole file')
            if set(px[done * row:]) - {128}:
                failures.append(f'{name} cut at {cut}: rows after {done} are not grey')
        elif 'warning: the data ends early' not in r.stderr:
            failures.append(f'{name} cut at {cut}: no warning ({r.stderr.strip()})')
    if len(failures) > 5:
        break
if failures:
    print('\n'.join(failures[:20]))
    sys.exit(1)
PY

# A frame that claims 65,535 x 65,535 (its data ends after the first MCUs),
# fitted into 8192 x 8192 (1/8): the whole picture would take 268 MB, the
# program runs under a 160 MB address-space limit (not with sanitizers,
# which reserve far more address space for themselves).
python3 - <<'PY'
d = bytearray(open('small.jpg', 'rb').read())
i = d.index(b'\xff\xc0')
d[i + 5:i + 9] = bytes([0xff, 0xff, 0xff, 0xff])
open('huge.jpg', 'wb').write(d)
PY
limit=""
if [ "${QV_SANITIZED:-0}" != 1 ]; then limit="ulimit -v 160000;"; fi
set +e
out=$(bash -c "$limit \"$prog\" huge.jpg /dev/null 8192 8192" 2>&1)
rc=$?
set -e
echo "$out"
[ $rc -eq 0 ] || { echo "huge frame: exit $rc"; exit 1; }
echo "$out" | grep -q "warning: .* at output row" || { echo "huge frame: no warning"; exit 1; }
echo "$out" | grep -q "65535x65535 decoded at 1/8 into 8192x8192" || { echo "huge frame: wrong summary"; exit 1; }
echo "example program: all checks passed"
