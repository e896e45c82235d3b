// The one diagnostic writer: the argument being processed, " -- ", the
// message, a newline, on standard error.
#pragma once

// The argument being worked on; its text prefixes every diagnostic line.
extern char* const* current_arg;

// One diagnostic line on standard error: the argument, " -- ", the message.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
