"""The page's account of the machine a sweep ran on: its CPUs, SMT siblings, sockets
and NUMA nodes, kernel and governors, the binaries with their glibc (and where it was
built from), and the command lines, as meta.json recorded them."""
from . import arm, grid
from .page_text import esc, facts_table, plain_list


def compact(cpus):
    """[0, 1, 2, 5] -> '0-2,5'"""
    runs = []
    for cpu in sorted(cpus):
        if runs and cpu == runs[-1][1] + 1:
            runs[-1][1] = cpu
        else:
            runs.append([cpu, cpu])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in runs)


def socket_count(facts):
    return len(set(facts.get("packages") or [])) or None


def origin_text(binary):
    """Where a binary's glibc came from, where its build recorded it."""
    origin = binary.get("glibc_origin")
    if not origin:
        return ""
    parts = ["from " + str(origin.get("prefix", "?"))]
    if origin.get("commit"):
        parts.append("commit " + str(origin["commit"])
                     + (" with uncommitted changes" if origin.get("uncommitted_changes") else ""))
    if origin.get("tree_sha256") and not origin.get("commit"):
        parts.append("source %s (its files' SHA-256 digest %s)" % (
            origin.get("source", "?"), origin["tree_sha256"]))
    if origin.get("source_sha256"):
        parts.append("source %s (SHA-256 %s)" % (
            origin.get("source", "?"), origin["source_sha256"]))
    for patch in origin.get("patches") or []:
        parts.append("patch %s (SHA-256 %s)" % (patch.get("file", "?"), patch.get("sha256", "?")))
    if origin.get("record"):
        parts.append(str(origin["record"]))
    return '<br><span class="mono">%s</span>' % "<br>".join(esc(p) for p in parts)


def arm_rows(facts):
    """An Arm machine's cores by their identifiers, and its atomics; none elsewhere."""
    if not facts:
        return []
    cores = "; ".join(
        "%s: implementer %s (%s), part %s, variant %s, revision %s%s"
        % (arm.core_text(c), c["implementer"], c["implementer_name"], c["part"],
           "?" if c["variant"] is None else "%#x" % c["variant"],
           "?" if c["revision"] is None else c["revision"],
           ", %d CPUs" % c["cpus"] if len(facts["cores"]) > 1 else "")
        for c in facts["cores"])
    return [("Arm cores", esc(cores)),
            ("LSE atomics", "yes: CAS, SWP and LDADD are single instructions"
             if facts["lse_atomics"] else
             "no: atomics are load-exclusive/store-exclusive loops")]


def atomics_text(binary):
    atomics = binary.get("atomics")
    return "; atomics: " + arm.form_text(atomics) if atomics else ""


def machine_section(sweep):
    facts = sweep.meta.get("machine", {})
    plan = sweep.meta.get("plan", {})
    smt = facts.get("smt_sibling_groups") or []
    sockets = socket_count(facts)
    rows = [
        ("host", esc(facts.get("host_name", "unknown"))),
        ("architecture", esc(facts.get("machine", "unknown"))),
        ("CPU", esc(facts.get("cpu_model", "unknown"))),
    ] + arm_rows(facts.get("arm")) + [
        ("CPUs", "%s online, %s usable by the sweep" % (
            esc(facts.get("num_cpus", "?")), esc(len(facts.get("usable_cpus", [])) or "?"))),
        ("SMT", "siblings among the pinned CPUs: " + esc(
            "; ".join(",".join(map(str, g)) for g in smt)) if smt
         else "no SMT siblings among the pinned CPUs"),
        ("sockets", esc(sockets) if sockets else "unknown"),
        ("NUMA nodes", esc("; ".join("node %d: CPUs %s" % (n, compact(cpus)) for n, cpus
                                     in enumerate(facts["numa_nodes"])))
         if facts.get("numa_nodes") else "not recorded"),
        ("kernel", esc("%s (%s)" % (facts.get("kernel", "?"), facts.get("machine", "?")))),
        ("frequency governor", plain_list(facts.get("governors"))),
        ("created", esc(sweep.meta.get("created", "unknown"))),
        ("finished", esc(sweep.meta.get("finished", "not finished"))),
        ("seed of the run order", esc(plan.get("seed", "unknown"))),
    ]
    binaries = facts.get("binaries", {})
    plan = sweep.meta.get("plan", {})
    bins = "".join("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td class=\"mono\">%s"
                   "</td><td class=\"mono\">%s</td></tr>"
                   % (esc(k), esc(grid.build_kind(plan, k)), esc(b.get("arch", "?")),
                      esc(b.get("glibc", "?") + atomics_text(b)) + origin_text(b),
                      esc(b.get("path", "?")), esc(b.get("sha256", "?")))
                   for k, b in binaries.items())
    commands = "".join("<pre>%s</pre>" % esc(" ".join(c))
                       for c in sweep.meta.get("command_lines", []))
    return ("<h3>Machine</h3>" + facts_table(rows)
            + "<h3>Binaries</h3><div class=\"wide\"><table><thead><tr><th>build</th>"
            "<th>lock kind</th><th>architecture</th><th>glibc</th><th>path</th>"
            "<th>SHA-256</th></tr></thead>"
            "<tbody>%s</tbody></table>"
            "</div>" % bins
            + "<h3>Command lines</h3>" + (commands or "<p>not recorded</p>"))
