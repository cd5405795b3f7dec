/*
 * ttsclient.h - C interface of the speech client library (libttsclient.so).
 *
 * The program loads the library at run time with dlopen() and looks each
 * entry point up by name just before it uses it; nothing here is linked in.
 * The header is plain C so that it serves C and C++ callers alike.
 *
 * One conversion walks the library through this order of calls:
 *
 *   SpLogin -> SpGetVersion -> TtsSessionBegin -> TtsTextPut
 *           -> TtsAudioGet ... (until the synthesis status is 2)
 *           -> TtsSessionEnd -> SpLogout
 *
 * Conventions
 *  - Every code is a signed 32-bit integer; 0 means success, anything else
 *    is one of the TTS_ERR_* codes below.
 *  - Parameter texts are "key = value" pairs separated by commas; blanks
 *    around '=' and ',' are ignored.
 *  - Pointers returned by the library are owned by the library and must not
 *    be freed by the caller; each entry says how long it stays valid.
 *  - Every entry point may be called from any thread; calls are serialised
 *    inside the library.
 */
#ifndef TTSCLIENT_H
#define TTSCLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Values of the synthesis status written by TtsAudioGet. */
#define TTS_STATUS_MORE_AUDIO 1 /* synthesis goes on: fetch again later */
#define TTS_STATUS_LAST_BLOCK 2 /* the last block has been delivered */

/*
 * Error codes. Each cause has its own code; 0 is success.
 */
#define TTS_ERR_NOT_LOGGED_IN        10101 /* call needs a login, none is active */
#define TTS_ERR_ALREADY_LOGGED_IN    10102 /* SpLogin while already logged in */
#define TTS_ERR_NULL_ARGUMENT        10103 /* a required pointer argument is NULL */
#define TTS_ERR_LOGIN_PARAMS         10111 /* login text malformed, unknown or missing key */
#define TTS_ERR_BAD_APPID            10112 /* appid is not eight lower-case hex digits */
#define TTS_ERR_BAD_WORK_DIR         10113 /* work_dir is not an existing directory */
#define TTS_ERR_PARAM_SYNTAX         10121 /* item without =, empty or repeated key */
#define TTS_ERR_PARAM_UNKNOWN_KEY    10122 /* session or text parameters: key not known */
#define TTS_ERR_PARAM_MISSING        10123 /* session text lacks voice_name or text_encoding */
#define TTS_ERR_PARAM_VALUE          10124 /* a value out of range or not a plain number */
#define TTS_ERR_UNKNOWN_VOICE        10125 /* voice_name is none of the five speakers */
#define TTS_ERR_UNSUPPORTED_ENCODING 10126 /* text_encoding is neither gb2312 nor utf8 */
#define TTS_ERR_BUSY                 10131 /* a session is open already (one at a time) */
#define TTS_ERR_UNKNOWN_SESSION      10132 /* session identifier unknown or already ended */
#define TTS_ERR_TEXT_ALREADY_PUT     10133 /* the session has its text already */
#define TTS_ERR_TEXT_NOT_PUT         10134 /* audio asked for before any text was put */
#define TTS_ERR_EMPTY_TEXT           10141 /* text of length 0 */
#define TTS_ERR_TEXT_TOO_LONG        10142 /* text longer than TTS_MAX_TEXT_BYTES */
#define TTS_ERR_TEXT_ENCODING        10143 /* text invalid in its encoding, or holds a NUL */
#define TTS_ERR_UNKNOWN_VERSION_NAME 10151 /* SpGetVersion name other than "ver_client" */
#define TTS_ERR_ENGINE_INIT          10161 /* speech engine cannot start (voice data missing) */
#define TTS_ERR_SYNTHESIS            10162 /* synthesis or resampling failed */
#define TTS_ERR_OUT_OF_RESOURCES     10163 /* no memory or no worker thread */

/* Longest text TtsTextPut accepts, in bytes. */
#define TTS_MAX_TEXT_BYTES (1024u * 1024u)

/*
 * Logs in to the speech service.
 * user, password: may be NULL; they are not used.
 * params: login parameters, e.g. "appid =5e2d7f19, work_dir = .". Both keys
 *         are required: appid, eight lower-case hex digits; work_dir, an
 *         existing directory where the library may write (it writes nothing
 *         there at present). The first login also starts the speech engine.
 * Returns 0 when logged in, an error code otherwise.
 */
int SpLogin(const char *user, const char *password, const char *params);

/*
 * Queries a version text; the only name is "ver_client", the library's
 * version. Needs no login.
 * errorCode: receives 0 or an error code; must not be NULL.
 * Returns the version text, or NULL on error. The text is owned by the
 * library and stays valid until the library is unloaded.
 */
const char *SpGetVersion(const char *name, int *errorCode);

/*
 * Opens a synthesis session; one session at a time.
 * params: session parameters, e.g. "voice_name = xiaoyan, text_encoding =
 *         gb2312, sample_rate = 16000, speed = 50, volume = 50, pitch = 50,
 *         digit_mode = 2". Keys are lower case, each given at most once:
 *   voice_name     required: xiaoyan, xiaoping, xiaojing (female voices),
 *                  xujiu (male), xuxiaobao (child)
 *   text_encoding  required: gb2312, or utf8 (also utf-8); any letter case
 *   sample_rate    16000 (default) or 8000
 *   speed          0..100, default 50 = the engine's natural rate
 *   volume         0..100, default 50 = the engine's natural loudness
 *   pitch          0..100, default 50 = the voice's natural pitch
 *   digit_mode     0..3, default 0; 2 reads digits one by one ("2024" as
 *                  two-zero-two-four), the others read numbers as values
 * errorCode: receives 0 or an error code; must not be NULL.
 * Returns the session identifier, or NULL on error. The identifier is
 * owned by the library and stays valid until TtsSessionEnd or SpLogout;
 * callers pass it back unchanged (a copy of its text is accepted too). The
 * identifier of an ended session stays readable and is refused with
 * TTS_ERR_UNKNOWN_SESSION.
 */
const char *TtsSessionBegin(const char *params, int *errorCode);

/*
 * Hands the text of a session over and starts its synthesis in the
 * background. Once per session; a refused text may be followed by another.
 * text: textLen bytes in the session's text_encoding (need not be
 *       NUL-terminated), 1 to TTS_MAX_TEXT_BYTES bytes, no NUL bytes.
 * params: no keys are defined; NULL or blank.
 * Returns 0 when the text was accepted, an error code otherwise.
 */
int TtsTextPut(const char *session, const char *text, unsigned int textLen,
               const char *params);

/*
 * Fetches the audio synthesised since the previous call, as one block of
 * 16-bit little-endian mono PCM at the session's sample rate.
 * The first call waits up to 100 ms for the synthesis to finish, so a short
 * text usually arrives in one block; a later call that finds the synthesis
 * about to finish waits for it up to 200 ms, so the last block does not
 * wait for the caller's next poll; other calls return at once. While about
 * 16 MiB wait unread, synthesis pauses.
 * audioLen: receives the block's length in bytes (0 when none is ready).
 * synthStatus: receives TTS_STATUS_MORE_AUDIO or TTS_STATUS_LAST_BLOCK
 *              (again on every call after the last block); left as it is
 *              on error.
 * errorCode: receives 0 or an error code.
 * None of the three may be NULL; when audioLen or synthStatus is, a
 * non-NULL errorCode receives TTS_ERR_NULL_ARGUMENT.
 * Returns the block, or NULL when no audio is ready or on error. The block
 * is owned by the library and stays valid until the next call on this
 * session or its end.
 *
 * The same text with the same settings gives the same samples when the
 * engine is fresh in its process; afterwards the engine's pitch flutter
 * runs on from the previous text, so later syntheses differ in fine detail
 * (not in length, loudness or pitch).
 */
const void *TtsAudioGet(const char *session, unsigned int *audioLen,
                        int *synthStatus, int *errorCode);

/*
 * Ends a session and frees it, stopping any synthesis still under way
 * (within a few milliseconds).
 * hints: why it ends, "Normal" or "TextPutError"; may be NULL; not used.
 * Returns 0 or an error code. The session identifier is invalid afterwards.
 */
int TtsSessionEnd(const char *session, const char *hints);

/*
 * Logs out, ending a session that is still open.
 * Returns 0 or an error code.
 */
int SpLogout(void);

#ifdef __cplusplus
}
#endif

#endif /* TTSCLIENT_H */
