/* The front engine's C interface: one opaque handle per engine, plain C functions over it.
 *
 * A host-side wrapper creates a handle from INI text (or the path of an INI file), adds the two network
 * models, then per block of 512 frames appends the input and steps the engine. Calls on one handle must
 * come from one thread at a time; the engine has no locks of its own. Nothing here is exported from the
 * shared library.
 *
 * Every function returns a KOB_RESULT_* code; the checks run in the order documented and the first one
 * that fails decides the code: null arguments (2), then the handle's magic number (6). */
#ifndef QEL_FRONT_KOB_ENGINE_API_H
#define QEL_FRONT_KOB_ENGINE_API_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KOB_RESULT_OK = 0,
  KOB_RESULT_FAIL = 1,
  KOB_RESULT_BAD_ARGUMENT = 2, /* null pointer, unknown id, buffer too short, value out of range */
  KOB_RESULT_BAD_HANDLE = 6    /* the handle's magic number does not match */
};

/* Samples per channel in one block, input and output. */
#define KOB_BLOCK_FRAMES 512

/* Resource kinds of KOBAddResource. Only the echo-suppression and partition models have a slot; the
 * other kinds are recognised and refused with KOB_RESULT_FAIL. */
typedef enum ResType {
  KOB_RES_MLP_AES = 0, /* echo-suppression network model blob */
  KOB_RES_MLP_NNBEAM = 1,
  KOB_RES_MLP_PARTITION = 2, /* partition (beam mask) network model blob */
  KOB_RES_MLP_PF = 3,
  KOB_RES_MLP_SELECT = 4,
  KOB_RES_MLP_TD = 5,
  KOB_RES_MLP_TD_SHORTSIGHT = 6,
  KOB_RES_MLP_NR = 7,
  KOB_RES_MLP_DOA = 8
} ResType;

/* Parameter ids of KOBSetParam and KOBGetParam, with their payloads. */
#define KOB_PARAM_CHIEF_BEAM 0x2000004u   /* set: int32, -1 (none) or 0..5 */
#define KOB_PARAM_PRE_WK_INFO 0x10000006u /* set: int32[3] kick-off, wake-up start, wake-up end (stored) */
#define KOB_PARAM_DEBUG_DIR 0x10000008u   /* set: NUL-terminated text; "null" switches dumps off */
#define KOB_PARAM_BEAM_POWER_PACKET 0x1000000bu /* set: 2048 bytes, accepted without effect */
#define KOB_PARAM_STORED_1 0x10000001u          /* set: int32[3] (stored only) */
#define KOB_PARAM_STORED_3 0x10000003u          /* set: one byte (stored only) */
#define KOB_PARAM_FLAG_4 0x10000004u            /* set: no payload, sets a flag */
#define KOB_PARAM_FLAG_5 0x10000005u            /* set: no payload, sets a flag */
#define KOB_PARAM_STORED_9 0x10000009u          /* set: int32 (stored only) */
#define KOB_PARAM_VERSION 0x10000002u           /* get: text with its NUL */
#define KOB_PARAM_AUDIO_FORMAT 0x1000000au      /* get: int32[4] in rate, out rate, in block, out block */
#define KOB_PARAM_DOA_ANGLE 0x1000000cu         /* get: int32, latest direction in degrees 0..359 */
#define KOB_PARAM_DOA_ANGLE_ALT 0x20000004u     /* get: the same as KOB_PARAM_DOA_ANGLE */
#define KOB_PARAM_DOA_WINDOW 0x1000000du        /* get: KOBDoaWindow */
#define KOB_PARAM_BEAM_CHOICE 0x10000011u       /* get: KOBBeamChoice */

/* KOB_PARAM_DOA_WINDOW: window and offset go in as milliseconds and come back as counts of 16 ms
 * direction estimates (55 and 5 when the window is outside 31..219 or the offset outside 1..31). */
typedef struct KOBDoaWindow {
  int window; /* in: ms; out: estimates */
  int offset; /* in: ms back from the newest estimate; out: estimates */
  int sector; /* in: 60-degree sector 0..5 around 60 * sector degrees */
  int angle;  /* out: smoothed direction in degrees, 0..359 */
} KOBDoaWindow;

/* KOB_PARAM_BEAM_CHOICE: the beam that output channel `channel` carried `ms_back` ms ago (one entry
 * per 64 ms, 64 entries), and that beam's current smoothed energy. */
typedef struct KOBBeamChoice {
  int beam;     /* out */
  float energy; /* out */
  int channel;  /* in: 0 .. selected outputs - 1 */
  int reserved;
  int ms_back; /* in */
} KOBBeamChoice;

/* Beam status and wake-up direction records. This engine neither reads nor fills them; the direction,
 * chosen beam and energy come through KOB_PARAM_DOA_ANGLE, _DOA_WINDOW and _BEAM_CHOICE. */
typedef struct tagBeamInfor {
  int beam;
  float energy;
  int angle;
  int reserved;
} tagBeamInfor;

typedef struct tagKOBInforDOA {
  int wakeup_len;   /* in: wake word length, ms */
  int kick_off_len; /* in: time since the wake word ended, ms */
  int chief_beam;   /* in */
  int angle;        /* out (never written by this engine) */
} tagKOBInforDOA;

/* Creates an engine from INI text or the path of an INI file (a path that names an existing regular
 * file is read; anything else is parsed as text). Returns the initialisation's result; the handle is
 * handed out even when that is not 0 and must then still be released with KOBDel. */
int KOBCreate(void** handle, const char* config);

/* Loads a model blob (by pointer and size; copied, so the caller may free it afterwards). Kind above 8,
 * null data or size 0: 2. Kinds without a model slot, or a blob that does not load: 1. */
int KOBAddResource(void* handle, ResType kind, const char* data, unsigned int size);

/* Copies one block of input: `frames` (at most 512) frames of float32 samples on the 16-bit scale,
 * interleaved as the configuration's n6mic_flag says (microphones then references by default). */
int KOBAppendAudioData(void* handle, const void* data, short frames);

/* Processes the appended block. *out receives (*channels) x 512 int16 samples, channel by channel,
 * valid until the next call; lengths needs room for selected outputs + 1 entries, each set to 512. */
int KOBRunStep(void* handle, short** out, short* lengths, short* channels);

/* Releases the engine and the handle. */
int KOBDel(void* handle);

int KOBSetParam(void* handle, unsigned int id, const void* value);
int KOBGetParam(void* handle, unsigned int id, void* buffer, unsigned int length);

/* Kept for the wrapper's function table; they check their arguments and write nothing. */
int KOBGetAngle_Beam(void* handle, int* angle, int* beam);
int KOBGetBeamStatus(void* handle, tagBeamInfor* info, int beam);
int KOBGetAngleByWakeUP(void* handle, tagKOBInforDOA* info);
/* This engine keeps no beam power history: 6 for any non-null handle. */
int KOBGetBeamPower(void* handle, int beam, float* sum, float* last);

#ifdef __cplusplus
}
#endif

#endif /* QEL_FRONT_KOB_ENGINE_API_H */
