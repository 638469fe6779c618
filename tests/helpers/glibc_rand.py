"""glibc's rand_r, so that a check can replay the spin lengths a worker drew."""


def rand_r(seed):
    """(value, next seed): glibc's rand_r, three rounds of its linear congruential
    generator."""
    result = 0
    for bits in (2048, 1024, 1024):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        result = (result << (10 if bits == 1024 else 0)) ^ ((seed // 65536) % bits)
    return result, seed
