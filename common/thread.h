#pragma once
// The relays' threads: started once, never joined.

// Starts body on a detached thread: 0, or the creation's error code.
int start_detached_thread(void *(*body)(void *));
