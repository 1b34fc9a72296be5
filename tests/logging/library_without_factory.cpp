// A library named like the logging library but without its factory, as an older build would be.
#include "platform/export.h"

extern "C" OVX_EXPORT int GetQuillogVersion() { return 1; }
