// %NAME% variables in policy paths: the agent's own names first, then the environment.
#pragma once
#include "platform/types.h"

// Each call loads a fresh AgentConfiguration. Never fails; unknown names stay as written.
WString ExpandPathVariables(const char16_t* text);
