/* The interface header must stay usable from C. */
#include "ttsclient.h"

typedef int (*LoginFn)(const char *, const char *, const char *);
const LoginFn ttsclient_c_login_type = 0;
const int ttsclient_c_codes[] = {TTS_STATUS_LAST_BLOCK,     TTS_ERR_NOT_LOGGED_IN,
                                 TTS_ERR_OUT_OF_RESOURCES,  TTS_ERR_FAULT_RULES,
                                 (int)TTS_MAX_PARAMS_BYTES, (int)TTS_MAX_PARAMS_ITEMS};
