// Console notifications: the events that stop a console server.
//   Windows: CTRL_C_EVENT and CTRL_BREAK_EVENT → Interrupt;
//            CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT → Terminate.
//   Linux:   SIGINT → Interrupt; SIGTERM and SIGHUP → Terminate.
// An event nobody subscribed to gets the system's default handling, which
// ends the process.
#pragma once

#include "util/error.h"

namespace os {

enum class Notification { Interrupt, Terminate };

// From now on `kind` no longer ends the process; it is queued instead (one
// pending notification at most).
util::Result<void> Subscribe(Notification kind);

// Blocks until a subscribed notification arrives and returns it.
Notification WaitNotification();

}  // namespace os
