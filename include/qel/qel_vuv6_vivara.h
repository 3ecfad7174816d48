/* libqel_vuv6_vivara: the voice front end of a six-microphone ring with a loudspeaker.
 *
 * A host creates an instance with KOBNew (three callbacks) or KOBNewModern (one common callback), writes
 * interleaved PCM into it with KOBAudioWrite and receives clean audio and wake-up events through the
 * callbacks. Every function below is plain C; the header compiles as C99 and as C++.
 *
 * Input audio: blocks of 512 frames at 16 kHz (32 ms). A frame holds the 6 microphone channels and then
 * the loudspeaker reference channels ("ref_num", 2 by default), each sample a little-endian signed 16-bit
 * or 32-bit integer as "input_audio_unit" (2 or 4, default 4) says. 32-bit samples carry the 16-bit scale
 * in their upper half (the library scales them by 2^-16). KOBAudioWrite takes any number of bytes; partial
 * blocks are kept for the next write.
 *
 * Threads. Each instance runs two worker threads, "qel_front" (front engine, output audio) and
 * "qel_back" (wake-up engine, wake-up results); with "kob_enable" 0 there are none and events arrive on
 * the writing thread. Which thread calls which callback:
 *   QEL_CB_OUTPUT_AUDIO (200)                            "qel_front"
 *   QEL_CB_WAKEUP_RESULT, QEL_CB_ZUV_AUDIO, 400..402      "qel_back"
 *   the early wake-up event (QEL_CB_WAKEUP_RESULT with "event_type" 1, no audio)  "qel_back"
 *   the log callback (ResLogCB)                           any thread, also concurrently
 * The events of one instance never overlap, except the early event and the log callback.
 * A callback must return quickly and must not call KOBDestroy, KOBAudioWrite, KOBRestart,
 * KOBReloadResource, KOBAddKeywordRes or any other function of this header on the instance that called
 * it: the worker thread holds the instance's locks while it runs, so such a call deadlocks. Copy the data
 * out: every pointer handed to a callback is valid for the duration of the call only.
 *
 * Requests on one handle must come from one thread at a time (KOBAudioWrite may block while the
 * instance's input backlog drains). Different handles are independent.
 *
 * Results: 0 for success or one of the QEL_ERR_* codes (600002..600603), except where stated. */
#ifndef QEL_VUV6_VIVARA_H
#define QEL_VUV6_VIVARA_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QEL_API __attribute__((visibility("default")))
#else
#define QEL_API
#endif

/* Kinds of the events that reach the host. */
typedef enum qel_common_callback_type_e {
  QEL_CB_WAKEUP_RESULT = 100,    /* data: wake-up JSON text; extra: keyword audio, 16-bit mono */
  QEL_CB_ZUV_AUDIO = 101,        /* data: one wake-up frame, 1024 bytes per wake-up instance, 16-bit */
  QEL_CB_OUTPUT_AUDIO = 200,     /* data: 1024 bytes, one output channel of a block, 16-bit mono */
  QEL_CB_RESERVED_204 = 204,     /* reserved audio kind, never sent */
  QEL_CB_RESERVED_300 = 300,     /* reserved audio kind, never sent */
  QEL_CB_PRE_WAKEUP_AUDIO = 400, /* 1024 bytes of audio before the wake word */
  QEL_CB_WAKEUP_AUDIO = 401,     /* 1024 bytes of the wake word */
  QEL_CB_POST_WAKEUP_AUDIO = 402 /* 1024 bytes after the wake word */
} qel_common_callback_type_e;

/* Audio kinds handed to the legacy audio callbacks (argument `kind`). */
enum {
  QEL_AUDIO_KIND_ZUV = 0,         /* QEL_CB_ZUV_AUDIO, to the wake-up-engine audio callback */
  QEL_AUDIO_KIND_OUTPUT = 0,      /* QEL_CB_OUTPUT_AUDIO, to the output audio callback */
  QEL_AUDIO_KIND_204 = 6,         /* output audio callback */
  QEL_AUDIO_KIND_300 = 7,         /* wake-up-engine audio callback */
  QEL_AUDIO_KIND_PRE_WAKEUP = 8,  /* QEL_CB_PRE_WAKEUP_AUDIO, output audio callback */
  QEL_AUDIO_KIND_WAKEUP = 9,      /* QEL_CB_WAKEUP_AUDIO, output audio callback */
  QEL_AUDIO_KIND_POST_WAKEUP = 10 /* QEL_CB_POST_WAKEUP_AUDIO, output audio callback */
};

/* Legacy wake-up callback: the wake-up JSON text and its length in bytes (no keyword audio). */
typedef void (*qel_wakeup_cb_t)(const char* json, int length, void* user);
/* Legacy audio callback: data, its length in bytes, one of QEL_AUDIO_KIND_*, extra (always null). */
typedef void (*qel_audio_cb_t)(const void* data, unsigned int length, int kind, const void* extra,
                               void* user);
/* Common callback: every event of the instance. The result is not used. */
typedef int (*qel_common_cb_t)(qel_common_callback_type_e kind, void* data, int length, void* extra,
                               int extra_length, void* user);
/* Voiceprint enrolment status: status (1 enrolling, 2 finished and saved, 3 failed, 4 stopped), the
 * recordings so far, and a reserved 0. */
typedef void (*qel_vpr_train_cb_t)(int status, int recordings, int reserved, void* user);
/* Host log sink: one record, its length in bytes including its final line feed. */
typedef void (*qel_log_write_cb_t)(const char* text, int length);

/* Ids of KOBSetParameter. Any other id goes to the front engine with its value as text: decimal numbers
 * separated by "," for the ids that take numbers (docs/front_engine.md), else the text itself; a text
 * that is not the id's numbers gives QEL_ERR_SET_PARAM. The ids below that take decimal text take one
 * number (an optional sign and digits, blanks around them allowed); any other text, or a number outside
 * the id's range, gives QEL_ERR_SET_PARAM and changes nothing. */
enum {
  QEL_SET_OUTPUT_FREE_OFF = 0, /* value ignored */
  QEL_SET_OUTPUT_FREE_ON = 1,  /* value ignored */
  QEL_SET_PRE_FREE_TIME = 2,   /* decimal text 0 .. 2147483647: ms of audio before the wake word (kind 400) */
  QEL_SET_FRONT_NICE = 6,      /* decimal text -39 .. 39: nice increment applied once by "qel_front" */
  QEL_SET_BACK_NICE = 7,       /* decimal text -39 .. 39: nice increment applied once by "qel_back" */
  QEL_SET_ZUV_FEED_ON = 10,    /* value ignored: feed the wake-up engine */
  QEL_SET_ZUV_FEED_OFF = 11    /* value ignored: stop feeding it */
};

/* Ids of KOBGetParameter: what start-up read, written into the caller's buffer. A buffer shorter than
 * stated sends the request to the front engine instead. Any other id goes to the front engine. */
enum {
  QEL_GET_KEYWORD_INFO = 8,            /* text of the loaded keywords, each resource's text ending in a 0:
                                        * "<keyword>, id: <id>, nCm: <threshold>\n" for each keyword line,
                                        * so a custom word of several readings is listed once per reading */
  QEL_GET_REF_NUM = 10001,             /* int32: reference channels */
  QEL_GET_INPUT_AUDIO_UNIT = 10002,    /* int32: bytes per input sample */
  QEL_GET_MIC_NUM = 10003,             /* int32: microphones (6) */
  QEL_GET_BLOCK_SAMPLES = 10004,       /* int32: samples per channel and block (512) */
  QEL_GET_TEST_CPU = 10005,            /* 1 byte */
  QEL_GET_INSERT_WAKEUP_FRAME = 10006, /* 1 byte */
  QEL_GET_DEMO_INPUT_FILE = 10007,     /* the text's characters, no terminating zero */
  QEL_GET_AEC_OUT_ON = 10008,          /* 1 byte */
  QEL_GET_SAVE_WAKEUP_AUDIO = 10009,   /* 1 byte */
  QEL_GET_REMOTE_FREE_ZUV = 10010,     /* 1 byte */
  QEL_GET_LOG_LEVEL = 10011,           /* int32: "log_level" of the configuration */
  QEL_GET_ONESHOT_ENABLE = 10012       /* 1 byte */
};

/* Log levels of KOBSetShowLog: records at or above the level are written (default QEL_LOG_INFO). An
 * instance's start-up (KOBNew, KOBNewModern, a rebuild) writes its own records from QEL_LOG_DEBUG on,
 * on the thread that starts it only; the level stays as set for everything else. */
enum { QEL_LOG_DEBUG = 1, QEL_LOG_INFO = 2, QEL_LOG_WARN = 3, QEL_LOG_ERR = 4, QEL_LOG_FATAL = 5 };

/* Result codes. Failures are also written to the log at level QEL_LOG_ERR. */
enum {
  QEL_OK = 0,
  QEL_ERR_CONFIG = 600002,              /* configuration or sn missing, or the configuration cannot be read */
  QEL_ERR_FRONT_ENGINE = 600004,        /* the front engine did not start */
  QEL_ERR_WRITE_ARGS = 600007,          /* null data or zero length */
  QEL_ERR_CONFIG_VALUE = 600008,        /* a configuration value out of range, or resources missing */
  QEL_ERR_BEAM = 600011,                /* beam outside -2..2, or refused by the front engine */
  QEL_ERR_CREATE_ARGS = 600013,         /* KOBNew / KOBNewModern arguments missing */
  QEL_ERR_SET_PARAM = 600014,           /* null value, or the front engine refused the id */
  QEL_ERR_GET_PARAM = 600015,           /* the front engine refused the id */
  QEL_ERR_NOT_RUNNING = 600018,         /* write into an instance that is being destroyed */
  QEL_ERR_NO_ENGINE_WRITE = 600019,     /* write without engine, data or length */
  QEL_ERR_NO_ENGINE = 600020,           /* handle without engine, or a null result pointer */
  QEL_ERR_WORK_INIT = 600025,           /* the worker object did not start */
  QEL_ERR_RESULT = 600028,              /* gender or voiceprint result could not be read */
  QEL_ERR_INTERNAL = 600030,            /* an unexpected failure inside the library, such as memory running
                                           out; it is logged, and the handle can still be destroyed */
  QEL_ERR_KEYWORD_TEXT = 600031,        /* KOBGenerKeyword: no word, over 4096 bytes or 32 words, a
                                           word over 128 bytes, or one the grammar cannot spell */
  QEL_ERR_KEYWORD_BUFFER = 600032,      /* KOBGenerKeyword: out too short (*out_length: size needed) */
  QEL_ERR_NOT_SUPPORTED = 600035,       /* KOBGetAngleBeam, KOBGetPower */
  QEL_ERR_SWITCH = 600146,              /* rewake mode invalid, or the wake-up engine is switched off */
  QEL_ERR_NO_KEYWORD_GENERATOR = 600602 /* KOBGenerKeyword without "gener_keyword_enable" */
};

/* Creation, legacy form. sn and qel_cfg (a file path or the INI text itself) must be given when any
 * callback is. Without any callback the handle has no engine: requests return QEL_ERR_NO_ENGINE. */
QEL_API int KOBNew(void** handle, const char* sn, qel_wakeup_cb_t wakeup_cb, qel_audio_cb_t zuv_audio_cb,
                   qel_audio_cb_t output_audio_cb, const char* qel_cfg, void* user);
/* Creation, modern form: every event through common_cb. param must be given. */
QEL_API int KOBNewModern(void** handle, const char* qel_cfg, const char* param, qel_common_cb_t common_cb,
                         void* user);
/* Stops the worker threads (after the queued audio has gone through) and frees the instance. A null
 * handle returns 0; a handle without engine is freed and returns QEL_ERR_NO_ENGINE. It takes about 0.1 s
 * with the wake-up engine, plus the callbacks' time for the blocks still queued (up to about five): with
 * an output callback that sleeps 200 ms a block, about 1.1 s. */
QEL_API int KOBDestroy(void* handle);

/* Writes `length` bytes of interleaved PCM. May block while more than 5 blocks wait. After 14 days of
 * audio, a write between 2 and 6 o'clock (local time) more than a minute of audio after the last wake-up
 * rebuilds the instance's engines from the creation arguments (about 0.2 s); the audio held, the beam,
 * the parameters set and the resources reloaded or added carry over. */
QEL_API int KOBAudioWrite(void* handle, const void* data, unsigned int length);
/* Restarts the wake-up instances and the output block count. */
QEL_API int KOBRestart(void* handle);
/* Replaces the wake-up resources by the package at path; a failure keeps the old ones. */
QEL_API int KOBReloadResource(void* handle, const char* path);
/* -1 none, 0..2 the front engine's chief beam, -2 the host's own choice (the engine is not told). */
QEL_API int KOBSetRealBeam(void* handle, int beam);
QEL_API int KOBSetParameter(void* handle, int id, const char* value);
QEL_API int KOBGetParameter(void* handle, int id, char* buffer, unsigned int length);
/* The library's version text (static storage). */
QEL_API const char* KOBGetVersion(void);
/* Sets the log threshold (QEL_LOG_*). Returns 1 when the level was accepted, 0 otherwise. */
QEL_API int KOBSetShowLog(int level);
/* Not supported: QEL_ERR_NOT_SUPPORTED. */
QEL_API int KOBGetAngleBeam(void* handle, int* angle, int* beam);
QEL_API int KOBGetPower(void* handle, int beam, float* sum, float* last);
/* Audio waiting inside the instance, in 32 ms blocks (a count, not a code). */
QEL_API int KOBGetFrameSize(void* handle);
/* Copy the voiceprint / gender-and-age result text into buffer (always zero-terminated) and its full
 * length into *out_length. */
QEL_API int KOBGetVprResult(void* handle, char* buffer, int length, int* out_length);
QEL_API int KOBGetGenderResult(void* handle, char* buffer, int length, int* out_length);
/* Installs the host log sink (process-wide). A null callback is refused and the old one stays. Until a sink
 * is installed the records go to standard error; the library never writes on standard output. */
QEL_API void ResLogCB(qel_log_write_cb_t log_write_cb);

/* Voiceprint enrolment ("vpr_train_enable"): after VprStartTrain the next five wake-ups are taken as
 * recordings instead of being reported, and cb receives (1, n, 0) after each of the first four and
 * (2, 5, 0) or (3, 5, 0) when the voiceprint file has been saved or could not be. The voiceprint engine
 * behind enrolment is empty in this library: the saved file is empty, and no voiceprint is ever
 * identified (wake-up results carry no "vpr" member, KOBGetVprResult gives an empty text);
 * VprReloadResource puts a new, equally empty voiceprint wrapper in place. */
QEL_API int VprStartTrain(void* handle, const char* path, qel_vpr_train_cb_t cb, void* user);
QEL_API int VprGetStatus(void* handle, int* status, int* recordings, int* most_recordings);
QEL_API int VprStopTrain(void* handle);
QEL_API int VprReloadResource(void* handle, const char* path);

/* Forgets the last beam decision and sets beam -1. */
QEL_API int KOBResetEng(void* handle);
/* Builds a keyword resource from a zero-terminated text (words separated by ",", read no further than
 * length when it is positive) into out. *out_length gives out's size and receives the resource's length,
 * which is all the room it needs; a short out gives QEL_ERR_KEYWORD_BUFFER with the size needed in
 * *out_length, a null out or out_length QEL_ERR_NO_ENGINE, a refused text QEL_ERR_KEYWORD_TEXT. */
QEL_API int KOBGenerKeyword(void* handle, const char* text, int length, char* out, int* out_length);
/* Adds a keyword resource (as built by KOBGenerKeyword) to the running wake-up instances. */
QEL_API int KOBAddKeywordRes(void* handle, const char* resource, int length);

#ifdef __cplusplus
}
#endif

#endif /* QEL_VUV6_VIVARA_H */
