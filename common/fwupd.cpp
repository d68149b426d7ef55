#include "fwupd.h"

#include <cstdio>

#include "shell.h"

static constexpr size_t FWUPD_CMD_LEN = 128;

// A missing daemon only fails inside the shell; the caller goes on either way.
void fwupd_report_rcver(int version)
{
    char cmd[FWUPD_CMD_LEN];
    snprintf(cmd, sizeof(cmd), "ubus call fwupd.firmware report_rcver '{\"rcver\":%d}'", version);
    shell_run(cmd);
}

void fwupd_report_state(int state)
{
    char cmd[FWUPD_CMD_LEN];
    snprintf(cmd, sizeof(cmd), "ubus call fwupd.firmware report_state '{\"state\":%d}'", state);
    shell_run(cmd);
}

void fwupd_report_error(int code)
{
    char cmd[FWUPD_CMD_LEN];
    snprintf(cmd, sizeof(cmd), "ubus call fwupd.firmware report_error '{\"errorcode\":%d}'", code);
    shell_run(cmd);
}
