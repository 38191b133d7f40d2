#include "version.h"

/* bin_version itself is generated from git at build time. */
const char *GetVersionInfo(void)
{
    return bin_version;
}
