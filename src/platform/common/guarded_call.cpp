#include "platform/guarded_call.h"

namespace platform {

bool CallGuarded(bool (*call)(void* context), void* context) { return call(context); }

}  // namespace platform
