// vnrq: lists the job steps the resource manager knows.
#include "commands/vnrq/VnqMain.h"

int main(int argc, char** argv) { return vnrq_main(argc, argv); }
