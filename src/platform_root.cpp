// The platform's API root address, fixed when the program is built: each
// program links this source once, compiled with its TAVRIN_API_ROOT.
#include "client.h"

const char kPlatformRoot[] = TAVRIN_API_ROOT;
