/* rand_r is the harness's: the timed loop calls it twice an iteration. It comes from
   libc.a and would land wherever the objects linked before it end, which differs by lock
   kind and by glibc tree. Taken out into a section of its own on a 64-byte boundary, the
   first of the program's code, it lies at the same offset from the cache lines and fetch
   blocks in every build. Added to the linker's default script (INSERT), not replacing
   it. */
SECTIONS
{
  .text.harness : ALIGN(64)
  {
    *libc.a:rand_r.o(.text .text.*)
  }
}
INSERT BEFORE .text;
