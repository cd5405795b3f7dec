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
 *  - No entry point lets a C++ exception out: a failure to get memory or a
 *    thread is reported as TTS_ERR_OUT_OF_RESOURCES through the entry's
 *    usual channel (its result, or its errorCode output).
 *  - A parameter text longer than TTS_MAX_PARAMS_BYTES bytes or with more
 *    than TTS_MAX_PARAMS_ITEMS items is refused without being read further:
 *    with TTS_ERR_LOGIN_PARAMS by SpLogin, TTS_ERR_PARAM_SYNTAX otherwise.
 *
 * Fault injection
 *  The environment variable TTSCLIENT_FAULTS, read once when the library
 *  is loaded, makes chosen calls fail or wait, to play a caller's failure
 *  handling through with the real library. It holds comma-separated rules
 *  (blanks around a rule are ignored; unset or blank means no faults):
 *
 *    ENTRY[@N]=ACTION
 *
 *  ENTRY   the name of an entry point, e.g. TtsAudioGet.
 *  @N      only the N-th call of that entry point in the process, counted
 *          from 1 over all threads (N from 1 to 10^18); without it, every
 *          call.
 *  ACTION  a code, a non-zero signed decimal int: the call fails with it
 *          as that entry point fails (result, or NULL and errorCode; a
 *          failing TtsAudioGet writes audioLen 0 and leaves synthStatus as
 *          it is) and does nothing else;
 *          or delay:MS, MS from 0 to 600000: the call first waits MS
 *          milliseconds, holding no lock, then does its work;
 *          or, for TtsAudioGet only, an audio action on the block the
 *          fetch returns, and on nothing else:
 *            click   its first sample is full scale, against the sign of
 *                    the sample after it
 *            drop    all its samples are 0 (it keeps its length)
 *            repeat  the previous block, delivered again in place of it
 *            cut     it is the last: status 2, the rest of the text is
 *                    never delivered
 *            swap    its bytes are swapped pairwise (big-endian samples)
 *            dc:V    V (-32768..32767) is added to every sample, saturating
 *          A fetch that returns no block (none ready, a failure, or the
 *          first block of a session for a repeat) hands the action on to
 *          the next fetch that returns one.
 *  A call matched by several rules waits for all their delays (600000 ms
 *  at most), then fails with the code of the first matching code rule;
 *  their audio actions all apply. At most 64 rules. When any rule is
 *  malformed, every call of every entry point fails with
 *  TTS_ERR_FAULT_RULES. Example:
 *
 *    TTSCLIENT_FAULTS="TtsAudioGet@3=10162, SpLogin=delay:2000"
 *
 * Service profile
 *  The environment variable TTSCLIENT_SERVICE, read once when the library
 *  is loaded, makes the library deliver its audio as an online service
 *  does: comma-separated key=value items (unset or blank: audio comes as
 *  fast as it is made, in as few blocks as possible):
 *
 *    first=MS    no audio is available for MS after TtsTextPut returns
 *                (0..600000; default 0)
 *    rate=X      audio becomes available at X times real time (0.5..1000,
 *                a plain decimal; default unlimited)
 *    block=MS    a fetch returns at most MS of audio (10..10000; default
 *                unlimited)
 *    jitter=MS   each block is available a further 0..MS later, drawn from
 *                the seed (0..10000; default 0)
 *    seed=N      the jitter's seed, 0..10^18 (default 1); every session
 *                draws the same delays
 *    sessions=N  at most N sessions at once per AppId over every process
 *                of the user on the machine (1..1000; default unlimited);
 *                the next TtsSessionBegin fails with
 *                TTS_ERR_TOO_MANY_SESSIONS. A slot is a lock file in
 *                $XDG_RUNTIME_DIR/ttsclient (else /tmp/ttsclient-UID, a
 *                private folder), freed when the session ends or its
 *                process dies.
 *
 *  "online" as the first item stands for first=250, rate=3, block=500,
 *  jitter=60, sessions=8; items after it override those values, e.g.
 *  "online,sessions=2". With first, rate, block or jitter, fetches never
 *  wait. The profile changes only when audio arrives, never its samples.
 *  An unknown or repeated key, or a value that is not a plain number or is
 *  out of range, makes every call of every entry point fail with
 *  TTS_ERR_SERVICE_PROFILE.
 */
#ifndef TTSCLIENT_H
#define TTSCLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The library's own build (TTSCLIENT_BUILD) declares the entry points
 * noexcept; each of them catches everything at its boundary. Everyone else
 * sees plain C declarations, which a stand-in library may define as it
 * likes.
 */
#if defined(__cplusplus) && defined(TTSCLIENT_BUILD)
#define TTS_NOEXCEPT noexcept
#else
#define TTS_NOEXCEPT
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
#define TTS_ERR_LOGIN_PARAMS         10111 /* login text malformed, too long, key unknown/missing */
#define TTS_ERR_BAD_APPID            10112 /* appid is not eight lower-case hex digits */
#define TTS_ERR_BAD_WORK_DIR         10113 /* work_dir is not an existing directory */
#define TTS_ERR_PARAM_SYNTAX         10121 /* item without =, empty or repeated key, too long */
#define TTS_ERR_PARAM_UNKNOWN_KEY    10122 /* session or text parameters: key not known */
#define TTS_ERR_PARAM_MISSING        10123 /* session text lacks voice_name or text_encoding */
#define TTS_ERR_PARAM_VALUE          10124 /* a value out of range or not a plain number */
#define TTS_ERR_UNKNOWN_VOICE        10125 /* voice_name is none of the five speakers */
#define TTS_ERR_UNSUPPORTED_ENCODING 10126 /* text_encoding is neither gb2312 nor utf8 */
#define TTS_ERR_BUSY                 10131 /* a session is open already (one at a time) */
#define TTS_ERR_UNKNOWN_SESSION      10132 /* session identifier unknown or already ended */
#define TTS_ERR_TEXT_ALREADY_PUT     10133 /* the session has its text already */
#define TTS_ERR_TEXT_NOT_PUT         10134 /* audio asked for before any text was put */
#define TTS_ERR_TOO_MANY_SESSIONS    10135 /* the AppId holds all the sessions it may open */
#define TTS_ERR_EMPTY_TEXT           10141 /* text of length 0 */
#define TTS_ERR_TEXT_TOO_LONG        10142 /* text longer than TTS_MAX_TEXT_BYTES */
#define TTS_ERR_TEXT_ENCODING        10143 /* text invalid in its encoding, or holds a NUL */
#define TTS_ERR_UNKNOWN_VERSION_NAME 10151 /* SpGetVersion name other than "ver_client" */
#define TTS_ERR_ENGINE_INIT          10161 /* speech engine cannot start (voice data missing) */
#define TTS_ERR_SYNTHESIS            10162 /* synthesis or resampling failed */
#define TTS_ERR_OUT_OF_RESOURCES     10163 /* no memory, no worker thread, no session slot folder */
#define TTS_ERR_FAULT_RULES 10171 /* TTSCLIENT_FAULTS holds a malformed rule */
#define TTS_ERR_SERVICE_PROFILE 10172 /* TTSCLIENT_SERVICE is malformed */

/* Longest text TtsTextPut accepts, in bytes. */
#define TTS_MAX_TEXT_BYTES (1024u * 1024u)

/* Longest parameter text, in bytes, and most items one may hold. */
#define TTS_MAX_PARAMS_BYTES 8192u
#define TTS_MAX_PARAMS_ITEMS 16u

/*
 * Logs in to the speech service.
 * user, password: may be NULL; they are not used.
 * params: login parameters, e.g. "appid =5e2d7f19, work_dir = .". Both keys
 *         are required: appid, eight lower-case hex digits; work_dir, an
 *         existing directory where the library may write (it writes nothing
 *         there at present). The first login also starts the speech engine.
 * Returns 0 when logged in, an error code otherwise.
 */
int SpLogin(const char *user, const char *password, const char *params) TTS_NOEXCEPT;

/*
 * Queries a version text; the only name is "ver_client", the library's
 * version. Needs no login.
 * errorCode: receives 0 or an error code; must not be NULL.
 * Returns the version text, or NULL on error. The text is owned by the
 * library and stays valid until the library is unloaded.
 */
const char *SpGetVersion(const char *name, int *errorCode) TTS_NOEXCEPT;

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
 * callers pass it back unchanged (a copy of its text is accepted too).
 * No identifier is given twice in a process: the identifier of an ended
 * session, the pointer or a copy of its text, is refused with
 * TTS_ERR_UNKNOWN_SESSION for the life of the process, and the pointer
 * stays readable, its text unchanged (each identifier keeps about 24 bytes
 * until the process ends).
 */
const char *TtsSessionBegin(const char *params, int *errorCode) TTS_NOEXCEPT;

/*
 * Hands the text of a session over and starts its synthesis in the
 * background. Once per session; a refused text may be followed by another.
 * text: textLen bytes in the session's text_encoding (need not be
 *       NUL-terminated), 1 to TTS_MAX_TEXT_BYTES bytes, no NUL bytes;
 *       utf8 text must be well-formed as RFC 3629 defines it (shortest
 *       forms, no surrogates, nothing past U+10FFFF).
 * params: no keys are defined; NULL or blank.
 * Returns 0 when the text was accepted, an error code otherwise.
 */
int TtsTextPut(const char *session, const char *text, unsigned int textLen,
               const char *params) TTS_NOEXCEPT;

/*
 * Fetches the audio synthesised since the previous call, as one block of
 * 16-bit little-endian mono PCM at the session's sample rate.
 * The first call waits up to 100 ms for the synthesis to finish, so a short
 * text usually arrives in one block; a later call that finds the synthesis
 * about to finish waits for it up to 200 ms, so the last block does not
 * wait for the caller's next poll; other calls return at once. A paced
 * service profile (see TTSCLIENT_SERVICE above) replaces these waits with
 * its own pace. While about 16 MiB wait unread, synthesis pauses.
 * audioLen: receives the block's length in bytes (0 when none is ready,
 *           and on error).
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
 * engine is fresh in its process, whatever the service profile (which
 * changes only when they arrive, and in what blocks); afterwards the engine's pitch flutter
 * runs on from the previous text, so later syntheses differ in fine detail
 * (not in length, loudness or pitch).
 */
const void *TtsAudioGet(const char *session, unsigned int *audioLen,
                        int *synthStatus, int *errorCode) TTS_NOEXCEPT;

/*
 * Ends a session and frees it, stopping any synthesis still under way
 * (within a few milliseconds).
 * hints: why it ends, "Normal" or "TextPutError"; may be NULL; not used.
 * Returns 0 or an error code. The session identifier is refused from then
 * on, for the life of the process (see TtsSessionBegin).
 */
int TtsSessionEnd(const char *session, const char *hints) TTS_NOEXCEPT;

/*
 * Logs out, ending a session that is still open.
 * Returns 0 or an error code.
 */
int SpLogout(void) TTS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TTSCLIENT_H */
