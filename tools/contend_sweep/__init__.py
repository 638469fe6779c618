"""contend-sweep: sweeps, repetitions, machine-readable results, plots and comparisons
for the contend lock benchmarks."""
