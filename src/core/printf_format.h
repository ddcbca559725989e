// The compiler's printf-format checking for the project's formatting functions. They format
// with the C library's vsnprintf, which on Windows is mingw's C99 one (GNU conversions such as
// %zu and %lld), so the check follows the GNU rules there instead of Microsoft's.
#pragma once

#if defined(__MINGW32__)
#define CORE_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define CORE_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif
