#!/usr/bin/env python3
"""Throughput of our HTML extractor against the same patterns under CPython's re.

Builds two 1 MiB monitor pages (one read from its value blocks, one that needs the
script pass), runs kpi_extract_bench on them, applies the same patterns with re,
checks that both read the same figures, and prints MB/s for each and the ratio.

    compare_extraction.py path/to/kpi_extract_bench [--seconds S]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20

# The extractor's patterns, exactly as the C++ side compiles them.
VALUE_BLOCK = re.compile(r'<[^>]*\bsv-kpi-val\b[^>]*>([\s\S]{0,400}?)</span', re.I)
TAG = re.compile(r'<[^>]+>')
PERCENT = re.compile(r'([\d][\d.,]*)\s*%')
WHOLE = re.compile(r'^([\d][\d.,]*)$')
SCRIPT = re.compile(r'<script[^>]*>([\s\S]*?)</script>', re.I)
CPU = re.compile(r'["\']?cpu["\']?\s*:\s*([\d.]+)', re.I)
RAM = re.compile(r'["\']?(?:ram|mem|memory)["\']?\s*:\s*([\d.]+)', re.I)
DISK = re.compile(r'["\']?(?:disk|storage|disco)["\']?\s*:\s*([\d.]+)', re.I)
ACTIVOS = re.compile(r'(\d+)\s+activos?', re.I)


def safe_float(text):
    try:
        return float(text.replace(',', '.'))
    except ValueError:
        return None


def parse_kpis(html):
    values = []
    for m in VALUE_BLOCK.finditer(html):
        clean = TAG.sub('', m.group(1)).strip()
        p = PERCENT.search(clean)
        if p:
            candidate = p.group(1)
        else:
            w = WHOLE.match(clean)
            if not w:
                continue
            candidate = w.group(1)
        v = safe_float(candidate)
        if v is None or v > 100:
            continue
        values.append(v)
        if len(values) == 3:
            break
    if not values:
        for s in SCRIPT.finditer(html):
            body = s.group(1)
            found = [CPU.search(body), RAM.search(body), DISK.search(body)]
            if not any(found):
                continue
            for m in found:
                if m:
                    v = safe_float(m.group(1))
                    if v is not None and 0 <= v <= 100:
                        values.append(v)
            break
    if not values:
        return {"ok": False, "error": "no_kpis_found"}
    cpu, ram, disk = (values + [None, None])[:3]
    act = ACTIVOS.search(html)
    return {"cpu": cpu, "ram": ram, "disk": disk, "docker_activos": int(act.group(1)) if act else None}


FILLER = ('<div class="row"><p class="note">Lorem ipsum dolor sit amet, consectetur adipiscing elit, '
          'sed do eiusmod tempor incididunt ut labore et dolore magna aliqua.</p>'
          '<a href="/logs?page=2">Ver registros</a> <i class="ico ico-up"></i></div>\n')


def pad(parts, total):
    """Spreads the parts through FILLER so that the page is exactly `total` bytes."""
    body_len = sum(len(p.encode()) for p in parts)
    slots = len(parts) + 1
    fill_each = (total - body_len - 30) // slots
    out = ['<!doctype html><html><body>\n']
    for p in parts:
        out.append((FILLER * (fill_each // len(FILLER) + 1))[:fill_each])
        out.append(p)
    text = ''.join(out)
    text += ' ' * (total - len(text.encode()) - len('</body></html>')) + '</body></html>'
    assert len(text.encode()) == total
    return text


def value_block_page():
    # Other services' figures (impossible or unreadable) everywhere; the server's own three
    # at a quarter, a half and three quarters of the page; the container count at the end.
    parts = []
    for i in range(1200):
        if i == 300:
            parts.append('<div class="card"><span class="sv-kpi-val"> 41,5 %</span></div>\n')
        elif i == 600:
            parts.append('<div class="card"><span class="sv-kpi-val"><b>63</b>%</span></div>\n')
        elif i == 900:
            parts.append('<div class="card"><span class="sv-kpi-val">77%</span></div>\n')
        elif i % 3 == 0:
            parts.append('<div class="card db"><span class="sv-kpi-val-label">Conexiones</span>'
                         '<span class="sv-kpi-val">%d%%</span></div>\n' % (150 + i))
        elif i % 3 == 1:
            parts.append('<div class="card"><span class="sv-kpi-val"><b>n/a</b></span></div>\n')
        else:
            parts.append('<script>window.cfg = {"theme": "dark", "refresh": %d};</script>\n' % i)
    parts.append('<p>Contenedores: 7 activos</p>\n')
    return pad(parts, MIB)


def script_page():
    # Blocks that give nothing, so the script pass runs; the figures sit in the last script.
    parts = []
    for i in range(1500):
        if i % 2 == 0:
            parts.append('<span class="sv-kpi-val">--</span>\n')
        else:
            parts.append('<script>window.cfg = {"theme": "dark", "refresh": %d, "lang": "es"};</script>\n' % i)
    parts.append('<script>const data = {"cpu": 23.5, "memory": 61, "storage": 70.25};</script>\n')
    parts.append('<p>12 activos</p>\n')
    return pad(parts, MIB)


def best_rate(page, seconds):
    best = float('inf')
    runs = 0
    stop = time.perf_counter() + seconds
    while time.perf_counter() < stop or runs < 3:
        start = time.perf_counter()
        parse_kpis(page)
        best = min(best, time.perf_counter() - start)
        runs += 1
    return len(page.encode()) / best / 1e6


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    seconds = float(sys.argv[sys.argv.index('--seconds') + 1]) if '--seconds' in sys.argv else 3.0
    pages = [('value blocks', value_block_page()), ('script pass', script_page())]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, (_, text) in enumerate(pages):
            path = os.path.join(tmp, 'page%d.html' % i)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
            paths.append(path)
        out = subprocess.run([binary, '--seconds', str(seconds)] + paths, check=True, capture_output=True, text=True)
        native = [json.loads(line) for line in out.stdout.splitlines()]

    print('%-14s %9s %12s %14s %8s' % ('page', 'bytes', 'C++ MB/s', 'CPython MB/s', 'ratio'))
    for (name, text), cpp in zip(pages, native):
        expected = parse_kpis(text)
        got = cpp['result']
        same = all(got.get(k) == expected.get(k) for k in ('cpu', 'ram', 'disk', 'docker_activos'))
        if not same:
            failed = True
            print('  %s: readings differ: C++ %s, CPython %s' % (name, got, expected))
        py = best_rate(text, seconds)
        print('%-14s %9d %12.1f %14.1f %7.1fx' % (name, cpp['bytes'], cpp['mb_per_s'], py, cpp['mb_per_s'] / py))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
