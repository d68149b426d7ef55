#include "thread.h"

#include <pthread.h>

int start_detached_thread(void *(*body)(void *))
{
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, body, nullptr);
    if (err == 0)
        pthread_detach(thread);
    return err;
}
