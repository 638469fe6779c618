#!/usr/bin/env python3
"""contend-sweep's --cpus: compact and spread orders from a copy of a two-socket server's
/sys tree (two NUMA nodes, two last-level caches a node, two cores a cache, two threads a
core), CPU lists, and what it refuses."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tools"))
from contend_sweep import machine, placement, plot  # noqa: E402


def cpu_number(node, cache, core, thread):
    """Linux's usual numbering: the second threads of all cores after all the first."""
    return thread * 8 + node * 4 + cache * 2 + core


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text + "\n")


def server_tree(root, offline=()):
    cpu_dir = os.path.join(root, "sys/devices/system/cpu")
    all_cpus = []
    for node in range(2):
        node_cpus = []
        for cache in range(2):
            cache_cpus = [cpu_number(node, cache, c, t) for c in range(2) for t in range(2)]
            for core in range(2):
                siblings = [cpu_number(node, cache, core, t) for t in range(2)]
                for thread in range(2):
                    cpu = cpu_number(node, cache, core, thread)
                    base = os.path.join(cpu_dir, "cpu%d" % cpu)
                    write(os.path.join(base, "topology/thread_siblings_list"),
                          ",".join(map(str, siblings)))
                    write(os.path.join(base, "topology/physical_package_id"), str(node))
                    write(os.path.join(base, "cache/index0/level"), "1")
                    write(os.path.join(base, "cache/index0/shared_cpu_list"),
                          ",".join(map(str, siblings)))
                    write(os.path.join(base, "cache/index3/level"), "3")
                    write(os.path.join(base, "cache/index3/shared_cpu_list"),
                          ",".join(map(str, sorted(cache_cpus))))
                    node_cpus.append(cpu)
        write(os.path.join(root, "sys/devices/system/node/node%d/cpulist" % node),
              ",".join(map(str, sorted(node_cpus))))
        all_cpus += node_cpus
    online = sorted(set(all_cpus) - set(offline))
    write(os.path.join(cpu_dir, "online"), ",".join(map(str, online)))


class Placement(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        server_tree(self.root)
        self.places = placement.describe(self.root)

    def tearDown(self):
        self.tmp.cleanup()

    def where(self, cpus, level):
        return [self.places[c][level] for c in cpus]

    def test_compact_fills_a_core_then_its_cache_then_its_node(self):
        cpus = placement.choose("compact", 16, self.root)
        self.assertEqual(sorted(cpus), list(range(16)))
        self.assertEqual(len(set(self.where(cpus[:2], 3))), 1, "workers 0 and 1 share a core")
        self.assertEqual(len(set(self.where(cpus[:4], 2))), 1, "workers 0-3 share a cache")
        self.assertEqual(set(self.where(cpus[:8], 0)), {0}, "workers 0-7 on one node")
        self.assertEqual(set(self.where(cpus[8:], 0)), {1})

    def test_spread_alternates_nodes_then_caches_then_cores(self):
        cpus = placement.choose("spread", 16, self.root)
        self.assertEqual(sorted(cpus), list(range(16)))
        self.assertEqual(self.where(cpus[:2], 0), [0, 1], "workers 0 and 1 on two nodes")
        self.assertEqual(len(set(self.where(cpus[:4], 2))), 4, "workers 0-3 on four caches")
        self.assertEqual(len(set(self.where(cpus[:8], 3))), 8, "workers 0-7 on eight cores")
        self.assertEqual(self.where(cpus, 0), [0, 1] * 8)

    def test_lists_and_what_it_refuses(self):
        self.assertEqual(placement.choose("4-6,0", 3, self.root), [4, 5, 6])
        self.assertEqual(placement.choose("2,2", 2, self.root), [2, 2])
        for how, workers, says in (("0,x", 1, "expected compact, spread or a CPU list"),
                                   ("0,16", 2, "CPU 16 is not one"),
                                   # Refused at the first CPU past the machine's, not
                                   # expanded to a hundred billion numbers first.
                                   ("0-99999999999", 2, "CPU 16 is not one"),
                                   ("0-3", 5, "4 CPUs for 5 workers"),
                                   ("compact", 17, "16 CPUs for 17 workers")):
            with self.assertRaises(placement.PlacementError) as caught:
                placement.choose(how, workers, self.root)
            self.assertIn(says, str(caught.exception))

    def test_only_usable_online_cpus_are_placed(self):
        with tempfile.TemporaryDirectory() as root:
            server_tree(root, offline=(1,))
            cpus = placement.choose("spread", 14, root, usable=set(range(16)) - {3})
            self.assertEqual(len(cpus), 14)
            self.assertNotIn(1, cpus)
            self.assertNotIn(3, cpus)
            self.assertEqual(self.where(cpus[:2], 0), [0, 1])

    def test_record_says_where_each_worker_is(self):
        cpus = placement.choose("spread", 2, self.root)
        kept = placement.record("spread", cpus, self.root)
        self.assertEqual(kept["cpus"], cpus)
        self.assertEqual(kept["nodes"], [0, 1])
        self.assertNotEqual(kept["caches"][0], kept["caches"][1])

    def test_the_facts_and_the_chart_follow_the_workers_where_they_are_placed(self):
        # Worker i on CPU i: a sibling at 9 workers (CPU 8 is CPU 0's), the other socket
        # and node at 5; spread: the other socket and node from the second worker, a
        # sibling once every core has one; compact: a sibling from the second worker,
        # the other socket and node once the first is full.
        for how, smt, socket in ((None, 8.5, 4.5), ("spread", 8.5, 1.5),
                                 ("compact", 1.5, 8.5)):
            with self.subTest(how):
                meta = {"machine": machine.topology(16, self.root)}
                if how:
                    cpus = placement.choose(how, 16, self.root)
                    meta = {"machine": machine.topology(16, self.root, cpus), "plan": {
                        "detail": {"placement": placement.record(how, cpus, self.root)}}}
                marks = dict((text, x) for x, text in plot.topology_markers(meta))
                self.assertEqual(marks.get("SMT siblings shared"), smt, marks)
                self.assertEqual(marks.get("second socket and NUMA node"), socket, marks)

    def test_without_cache_files_the_cores_and_nodes_still_order_the_workers(self):
        with tempfile.TemporaryDirectory() as root:
            server_tree(root)
            for cpu in range(16):
                shutil.rmtree(os.path.join(root, "sys/devices/system/cpu/cpu%d/cache" % cpu))
            compact = placement.choose("compact", 16, root)
            self.assertEqual(len(set(self.where(compact[:2], 3))), 1, "a core's two threads")
            self.assertEqual(set(self.where(compact[:8], 0)), {0})
            self.assertEqual(self.where(placement.choose("spread", 2, root), 0), [0, 1])

    def test_a_machine_without_topology_is_placed_by_number(self):
        with tempfile.TemporaryDirectory() as root:
            for cpu in range(4):
                os.makedirs(os.path.join(root, "sys/devices/system/cpu/cpu%d" % cpu))
            self.assertEqual(placement.choose("spread", 4, root), [0, 1, 2, 3])
            self.assertEqual(placement.choose("compact", 4, root), [0, 1, 2, 3])


if __name__ == "__main__":
    unittest.main()
