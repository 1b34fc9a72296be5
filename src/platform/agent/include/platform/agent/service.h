// How the agent's host runs: on Windows as a service of the Service Control Manager (installed
// with `sc create`, started and stopped with `sc`), or from a console for development; on POSIX
// always from a console.
//
// As a service, a stop or shutdown control is a stop request like any other
// (platform/agent/stop_request.h): the program's own stop path ends it. The service is reported
// stop-pending with a wait hint at once, and stopped once the program's body returns: with exit
// code 0 when the body returned 0, otherwise ERROR_SERVICE_SPECIFIC_ERROR (1066) with the body's
// exit code as the service-specific code.
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <chrono>
#include <functional>
#include <string>

namespace platform::agent {

enum class RunMode {
  kServiceOrConsole,  // a service when the Service Control Manager started the process
  kConsole,           // a console program whoever started it
};

// Runs `body` and returns its exit code. `stopWait`: how long the program may take to stop
// once asked (the stop-pending wait hint). `said` receives a line when the service cannot run
// as one and the console is taken instead.
int RunAsServiceOrConsole(RunMode mode, const std::u16string& serviceName, std::chrono::milliseconds stopWait,
                          const std::function<int()>& body, const std::function<void(const std::string&)>& said);

}  // namespace platform::agent
