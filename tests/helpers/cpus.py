"""Which CPUs a worker thread can really be bound to.

The process's affinity mask is not the answer: a thread may widen its own mask to any CPU
of its cpuset (taskset narrows the mask, not the cpuset), while CPUs outside the cpuset or
offline refuse it. So each CPU is tried, from a throwaway thread, as a worker would.
"""
import os
import threading


def can_bind(cpu):
    result = []

    def probe():
        try:
            os.sched_setaffinity(0, {cpu})  # pid 0: the calling thread
            result.append(True)
        except OSError:
            result.append(False)

    thread = threading.Thread(target=probe)
    thread.start()
    thread.join()
    return result[0]


def unbindable(limit):
    """The worker indexes below `limit` that name no CPU a worker can be bound to."""
    return {cpu for cpu in range(limit) if not can_bind(cpu)}


def bindable_prefix(limit):
    """The largest n <= limit for which workers 0..n-1 can all be bound."""
    n = 0
    while n < limit and can_bind(n):
        n += 1
    return n
