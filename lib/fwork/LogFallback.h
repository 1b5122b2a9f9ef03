// LogFallback: declares the log layer's program-name call for the framework.
#pragma once

// The program's name as log lines show it.
const char* dprintf_command();
