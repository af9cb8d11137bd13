/* Tavrel: square JPEG thumbnails.
 *
 * Call InitConvertSquareJpegImage once, ConvertSquareJpegImage per picture
 * and ExitConvertSquareJpegImage at the end. Paths are NUL-terminated UTF-16
 * strings. Conversions return 1 on success and 0 on failure; a failure is
 * reported through the library's message boxes (one line each on standard
 * error by default).
 */
#ifndef TAVREL_H
#define TAVREL_H

#include <stdint.h>

/* Paths are UTF-16: wchar_t on Windows, char16_t elsewhere. */
#if defined(_WIN32)
#include <stddef.h>
#define TAVREL_PATH_CHAR wchar_t
#else
#ifndef __cplusplus
#include <uchar.h>
#endif
#define TAVREL_PATH_CHAR char16_t
#endif

/* On Windows the module-definition file names the exports; hosts import. */
#if defined(_WIN32)
#if defined(TAVREL_BUILDING)
#define TAVREL_API
#else
#define TAVREL_API __declspec(dllimport)
#endif
#elif defined(TAVREL_BUILDING)
#define TAVREL_API __attribute__((visibility("default")))
#else
#define TAVREL_API
#endif

/* The DLL's functions take their arguments as C does (the caller removes
 * them), whatever convention a host compiles with by default (/Gz, -mrtd). */
#if defined(_WIN32)
#define TAVREL_CALL __cdecl
#else
#define TAVREL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the converter and starts the imaging library: 1 on success. */
TAVREL_API int TAVREL_CALL InitConvertSquareJpegImage(void);

/* Converts `source` into a side x side JPEG at `destination`. A side of 0 or
 * less keeps the current side (500 until a positive side is passed). */
TAVREL_API int TAVREL_CALL ConvertSquareJpegImage(const TAVREL_PATH_CHAR* source,
                                                  const TAVREL_PATH_CHAR* destination, int32_t side);

/* Deletes the converter. Safe to call without one. */
TAVREL_API void TAVREL_CALL ExitConvertSquareJpegImage(void);

/* Two's-complement sum of a and b; overflow wraps. */
TAVREL_API int32_t TAVREL_CALL sum(int32_t a, int32_t b);

#ifdef __cplusplus
}

/* On Windows the assignment is __thiscall (the object in ECX, the callee
 * removes its argument); Tavrel.lib imports it both under the exported name
 * hosts of the platform's usual compiler use and under MinGW's. */
class TAVREL_API CTavrel {
public:
    CTavrel& operator=(const CTavrel&);
};
#endif

#endif /* TAVREL_H */
