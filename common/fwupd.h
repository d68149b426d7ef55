#pragma once
// Reports to the platform's firmware-update daemon, through its command-line
// client. Fire and forget: nothing tells whether a report was delivered.

void fwupd_report_rcver(int version);
void fwupd_report_state(int state);
void fwupd_report_error(int code);
