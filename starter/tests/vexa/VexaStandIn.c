/* A stand-in checkpoint/restart library for the loader's tests: the four
   entry points, or all but vexa_resume when VEXA_WITHOUT_RESUME is set. */
int vexa_checkpoint(void) { return 0; }
int vexa_migrate(void) { return 0; }
#ifndef VEXA_WITHOUT_RESUME
int vexa_resume(void) { return 0; }
#endif
int vexa_halt(void) { return 0; }
