"""The results: one table on standard output, the same as JSON, and an SVG chart."""
import html
import json
import math
import statistics

COLORS = {"varuzozor": "#1f6feb", "openssh": "#8250df", "vsftpd": "#bf8700",
          "pure-ftpd": "#1a7f37", "proftpd": "#cf222e"}


class Row:
    """One figure of one scenario across every server."""

    def __init__(self, rid, title, unit, better, tags, count=False):
        self.id = rid
        self.title = title
        self.unit = unit
        self.better = better  # "higher" or "lower"
        self.tags = tags
        self.count = count    # failures: no ratio, shown as a count
        self.show_cpu = True
        self.cpu_unit = ""    # what a sample's server_cpu_per_unit counts in, if it has one
        self.samples = {}     # server -> [Sample-like dicts]

    def add(self, server, value, sample):
        self.samples.setdefault(server, []).append(dict(sample.to_json(), value=value))

    def stats(self, server):
        runs = self.samples.get(server, [])
        vals = [r["value"] for r in runs if r["value"] is not None]
        if not vals:
            errs = [r.get("error", "") for r in runs if r.get("error")]
            return {"median": None, "errors": errs, "runs": len(runs)} if runs else None
        cpu = lambda k: (statistics.median([r[k] for r in runs if r.get(k) is not None])
                         if any(r.get(k) is not None for r in runs) else None)
        return {"median": statistics.median(vals), "min": min(vals), "max": max(vals),
                "runs": len(runs), "ok_runs": len(vals), "server_cpu_pct": cpu("server_cpu_pct"),
                "client_cpu_pct": cpu("client_cpu_pct"),
                "server_cpu_per_unit": cpu("server_cpu_per_unit"),
                "errors": [r["error"] for r in runs if r.get("error")]}

    def best_peer(self, servers):
        best = None
        for s in servers:
            if s == "varuzozor":
                continue
            st = self.stats(s)
            if not st or st["median"] is None:
                continue
            if best is None or (st["median"] > best[1] if self.better == "higher"
                                else st["median"] < best[1]):
                best = (s, st["median"])
        return best

    def ratio(self, servers):
        """How many times better varuzozor is than the best peer (>1: ahead)."""
        if self.count:
            return None
        ours = self.stats("varuzozor")
        best = self.best_peer(servers)
        if not ours or ours["median"] is None or best is None:
            return None
        a, b = ours["median"], best[1]
        if self.better == "higher":
            return a / b if b else None
        if a == 0:
            return math.inf if b else 1.0
        return b / a

    def to_json(self, servers):
        best = self.best_peer(servers)
        r = self.ratio(servers)
        return {"id": self.id, "title": self.title, "unit": self.unit, "better": self.better,
                "results": {s: dict(self.stats(s), samples=self.samples[s])
                            for s in servers if s in self.samples},
                "best_peer": best[0] if best else None,
                "ratio": (None if r is None else ("inf" if math.isinf(r) else round(r, 3)))}


def fmt(v):
    if v is None:
        return "-"
    a = abs(v)
    if a >= 100:
        return f"{v:,.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    if a == 0:
        return "0"
    return f"{v:.3f}"


def cell(st, count=False):
    if st is None:
        return ""
    if st["median"] is None:
        return "failed" if st.get("errors") else "n/a"
    if count:
        return f"{st['median']:.0f}" + (f" [{st['min']:.0f}-{st['max']:.0f}]"
                                        if st["min"] != st["max"] else "")
    if st["runs"] == 1:
        return fmt(st["median"])
    return f"{fmt(st['median'])} [{fmt(st['min'])}-{fmt(st['max'])}]"


def ratio_text(r):
    if r is None:
        return "-"
    if math.isinf(r):
        return "inf"
    return f"{r:.2f}x"


def table(rows, servers):
    lines = []
    head = ["scenario", "unit"] + servers + ["vs best peer"]
    body = []
    for row in rows:
        body.append([row.title, row.unit] + [cell(row.stats(s), row.count) for s in servers]
                    + [ratio_text(row.ratio(servers))])
    widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
    fmt_line = lambda r: "  ".join(c.ljust(w) if i < 2 else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(r, widths))).rstrip()
    lines.append(fmt_line(head))
    lines.append("  ".join("-" * w for w in widths))
    lines += [fmt_line(r) for r in body]
    return "\n".join(lines)


def cpu_table(rows, servers):
    head = ["scenario"] + servers
    body = []
    for row in rows:
        cells = [row.title]
        for s in servers:
            st = row.stats(s)
            if (not row.show_cpu or not st or st["median"] is None
                    or st.get("server_cpu_pct") is None):
                cells.append("")
            else:
                cells.append(f"{st['server_cpu_pct']:.0f}% / {st['client_cpu_pct']:.0f}%")
        body.append(cells)
    widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
    fmt_line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(r, widths))).rstrip()
    return "\n".join([fmt_line(head), "  ".join("-" * w for w in widths)]
                     + [fmt_line(r) for r in body])


def cpu_unit_table(rows, servers):
    """Each server's CPU per unit of work (s per GiB, ms per file, ...) and how
    the lowest peer's compares with varuzozor's."""
    head = ["scenario", "unit"] + servers + ["lowest peer / varuzozor"]
    body = []
    for row in rows:
        if not row.cpu_unit:
            continue
        per = {}
        for s in servers:
            st = row.stats(s)
            if st and st["median"] is not None and st.get("server_cpu_per_unit") is not None:
                per[s] = st["server_cpu_per_unit"]
        peers = [v for s, v in per.items() if s != "varuzozor"]
        ratio = (min(peers) / per["varuzozor"] if peers and per.get("varuzozor") else None)
        body.append([row.title, row.cpu_unit] + [fmt(per.get(s)) if s in per else ""
                                                 for s in servers] + [ratio_text(ratio)])
    widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
    fmt_line = lambda r: "  ".join(c.ljust(w) if i < 2 else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(r, widths))).rstrip()
    return "\n".join([fmt_line(head), "  ".join("-" * w for w in widths)]
                     + [fmt_line(r) for r in body])


def svg(rows, servers, meta):
    """A bar chart: per scenario, each server's median relative to the best one."""
    rows = [r for r in rows if not r.count and any(
        (r.stats(s) or {}).get("median") is not None for s in servers)]
    name_w, bar_w, bar_h = 90, 600, 13
    x0 = 10 + name_w
    width = x0 + bar_w + 120
    y = 64
    parts = []
    for row in rows:
        present = [s for s in servers if (row.stats(s) or {}).get("median") is not None]
        meds = [row.stats(s)["median"] for s in present]
        best = max(meds) if row.better == "higher" else min(meds)
        ratio = row.ratio(servers)
        title = f"{row.title}: {row.unit}, {row.better} is better"
        if ratio is not None:
            title += f"; varuzozor {ratio_text(ratio)} the best peer"
        parts.append(f'<text x="10" y="{y + 11}" class="label">{html.escape(title)}</text>')
        y += 16

        def frac(v):
            if v is None or v <= 0:
                return 1.0 if row.better == "lower" else 0.0
            return min(1.0, v / best if row.better == "higher" else best / v)
        for s in present:
            st = row.stats(s)
            w = max(1.0, bar_w * frac(st["median"]))
            color = COLORS.get(s, "#888")
            parts.append(f'<text x="10" y="{y + bar_h - 2}" class="value">{html.escape(s)}</text>'
                         f'<rect x="{x0}" y="{y}" width="{w:.1f}" height="{bar_h}" '
                         f'fill="{color}"><title>{html.escape(s)}: {html.escape(cell(st))} '
                         f'{html.escape(row.unit)}</title></rect>')
            if st["runs"] > 1 and st.get("min") is not None:
                lo, hi = sorted((bar_w * frac(st["min"]), bar_w * frac(st["max"])))
                cy = y + bar_h / 2
                parts.append(f'<line x1="{x0 + lo:.1f}" x2="{x0 + hi:.1f}" y1="{cy}" y2="{cy}" '
                             f'class="range"/>')
            parts.append(f'<text x="{x0 + w + 6:.1f}" y="{y + bar_h - 2}" class="value">'
                         f'{html.escape(fmt(st["median"]))}</text>')
            y += bar_h + 2
        y += 12
    legend = []
    x = 10
    for s in servers:
        legend.append(f'<rect x="{x}" y="34" width="12" height="12" fill="{COLORS.get(s, "#888")}"/>'
                      f'<text x="{x + 16}" y="44" class="value">{html.escape(s)}</text>')
        x += 110
    runs = meta.get("runs", "?")
    head = (f'<text x="10" y="20" class="head">varuzozor against its peers on loopback, '
            f'{html.escape(str(meta.get("started", "")))}, {meta.get("cores", "?")} cores: '
            f'medians of {runs} runs, lines span min to max; bars relative to the best</text>')
    height = y + 10
    style = ("<style>text{font-family:sans-serif;font-size:11px;fill:#222}"
             ".head{font-size:13px;font-weight:bold}.label{font-weight:bold}"
             ".range{stroke:#000;stroke-width:1.2}</style>")
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="0 0 {width} {height}">{style}'
            f'<rect width="100%" height="100%" fill="#fff"/>{head}{"".join(legend)}'
            f'{"".join(parts)}</svg>\n')


def to_json(rows, servers, meta, targets):
    return json.dumps({"meta": meta, "servers": servers,
                       "rows": [r.to_json(servers) for r in rows], "targets": targets},
                      indent=2) + "\n"
