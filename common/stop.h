#pragma once
// An orderly stop of a relay on SIGTERM or SIGINT: all its threads end at
// once, after one log line and after any frame being written to the UART has
// gone out whole.

// Takes SIGTERM and SIGINT and starts the thread that stops the process on
// them: 0, or the error code of what failed. Before the bus is set up: its
// event loop takes only the signals still at their default action, so it
// leaves these two to the relay.
int stop_on_signals(void);
