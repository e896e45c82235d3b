// The diagnostic line: argument, separator, message, newline, on standard error.
#include "odscp/report.hpp"

#include <cstdarg>
#include <cstdio>

char* const* current_arg = nullptr;

void report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const char* subject = current_arg != nullptr && *current_arg != nullptr ? *current_arg : "";
    std::fprintf(stderr, "%s -- ", subject);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}
