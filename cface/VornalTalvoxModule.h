/* The module package's C face: what a host written in any language uses through its foreign-function
   interface. Plain C99; no C++ type and no exception crosses it.

   The host loads the package (libVornalTalvoxAIModulePackage.so, VornalTalvoxAIModulePackage.dll)
   with the system loader and looks the functions below up by name; a C host may also link it.

     VornalHostStart            starts the platform with the services the host chooses (headless or
                                desktop backends, a settings source), takes the host's table of
                                services, registers the module's window classes and runs the
                                package's start-up (Initialize)
     VornalShowRecordingWindow  opens the recording window for a visit (the host's DoShowForm call)
     VornalProcessMessages      runs the messages that are waiting (timers, closes) once
     VornalHostStop             closes the module's windows, runs the package's shut-down
                                (Finalize) and stops the platform
     VornalHeadless...          the doctor's hand on the headless backends: time, buttons, dialogs
     VornalHttpPost             the module's own HTTPS client, for a host that has none
     GetPackageLastError        why the last call failed (UTF-8, "" after one that succeeded)

   Calling convention: VORNAL_PACKAGE_CALL (__cdecl on Windows) for every function here and for
   every callback of the host's table. Calls come from one thread, the host's user-interface
   thread; callbacks are made on the same thread, from inside the module's functions or its timers
   and message handlers (VornalProcessMessages, VornalHeadlessRunFor, modal windows).

   Return codes: every function returns VORNAL_OK (0) or one of the VORNAL_E_ codes, and then
   GetPackageLastError() says why. A callback of the host returns 0 for success; any other value is
   a failure of that host service, which the module treats as an error raised by the host.

   Text: UTF-8 everywhere, NUL-terminated unless it comes as a TVornalText, which carries a length
   and a code page (65001 or 0: UTF-8; 874: the Thai Windows code page; the others the platform
   converts). Where the host contract carries 8-bit text with a code page (the posts' answers and
   header arguments, the citizen id) the code page is the one the text is written in; everywhere
   else a host's TVornalText must be UTF-8.

   Ownership and lifetime:
   - Text the module passes to a callback (const char*, TVornalText, TVornalPost, TVornalValue) is
     the module's and valid only until the callback returns: copy what you keep.
   - Text a callback hands back through an out-parameter (TVornalText*, TVornalDataSet*) is the
     host's. It must stay valid until the host's next callback is entered or the module's function
     that led to the callback returns, whichever comes first; the module copies it before anything
     else. The module never frees it. A host can keep one buffer per callback.
   - Text a function of this header returns (GetPackageLastError, VornalHeadlessDialogText, the
     answer of VornalHttpPost) is the package's, never NULL, valid until the next call of the same
     function (GetPackageLastError: until the next call of any function here). Never free it.
   - The host's table is copied at VornalHostStart; the Context pointer in it is passed back to
     every callback unchanged and must stay valid until VornalHostStop returns. */
#ifndef VORNAL_TALVOX_MODULE_H
#define VORNAL_TALVOX_MODULE_H

#include <stdint.h>

#include "package/PackageInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORNAL_HOST_SERVICES_VERSION 1u
#define VORNAL_PLATFORM_VERSION 1u

/* Return codes. */
#define VORNAL_OK 0
#define VORNAL_E_FAILED 1      /* the module's work failed: GetPackageLastError says how */
#define VORNAL_E_ARGUMENT 2    /* an argument is missing or of the wrong form */
#define VORNAL_E_VERSION 3     /* a table's size or version is not one this package reads */
#define VORNAL_E_STATE 4       /* not now: not started, started already, or no such window open */
#define VORNAL_E_UNAVAILABLE 5 /* not built into this package, or not on these backends */

/* Code pages of TVornalText. */
#define VORNAL_CP_UTF8 65001
#define VORNAL_CP_THAI 874

typedef struct TVornalText {
  const char* Data; /* may hold NUL bytes; NULL only when Length is 0 */
  uint32_t Length;  /* in bytes */
  int32_t CodePage; /* VORNAL_CP_UTF8 (or 0), VORNAL_CP_THAI, ... */
} TVornalText;

/* The rows of one query: ColumnCount names, then RowCount * ColumnCount cells, row by row; a NULL
   cell is a null value (read as empty text). UTF-8. */
typedef struct TVornalDataSet {
  uint32_t ColumnCount;
  const char* const* Columns;
  uint32_t RowCount;
  const char* const* Cells;
} TVornalDataSet;

/* One of the module's posts. */
#define VORNAL_POST_TOKEN 0  /* PostCurlWithContentType: Header is the doctor's token (may be empty) */
#define VORNAL_POST_HEADER 1 /* PostCurlWithContentTypeCustomHeader: Header is one request header line */
typedef struct TVornalPost {
  uint32_t StructSize; /* sizeof(TVornalPost) */
  int32_t Kind;        /* VORNAL_POST_TOKEN or VORNAL_POST_HEADER */
  const char* Server;  /* host name */
  const char* Port;    /* "443" */
  const char* Path;    /* "/api/..." */
  TVornalText Body;    /* UTF-8 JSON */
  TVornalText Header;  /* see Kind; in its code page */
  const char* ContentType;
  int32_t UseHttps; /* 1: HTTPS (always, from the module) */
  int32_t Flag2;    /* 1 for the exchange service, 0 for the transcription service */
  int32_t ConnectTimeoutMs, SendTimeoutMs, ReceiveTimeoutMs;
} TVornalPost;

/* A value of a late-bound call. */
#define VORNAL_VALUE_TEXT 1
#define VORNAL_VALUE_INTEGER 2
#define VORNAL_VALUE_BOOLEAN 3
typedef struct TVornalValue {
  int32_t Kind;
  const char* Text; /* VORNAL_VALUE_TEXT: UTF-8; else NULL */
  int64_t Integer;  /* VORNAL_VALUE_INTEGER; VORNAL_VALUE_BOOLEAN: 0 or 1 */
} TVornalValue;

/* Facts about the workplace (TVornalHostServices.GetWorkplace). */
#define VORNAL_FACT_HOSPITAL_NAME 1
#define VORNAL_FACT_HOSPITAL_CODE 2
#define VORNAL_FACT_COMPUTER_IP 3

/* Log levels (TVornalHostServices.Log). */
#define VORNAL_LOG_MESSAGE 0
#define VORNAL_LOG_DEBUG 1
#define VORNAL_LOG_ERROR 2

/* What the host gives the module: its data package and its support package as C callbacks. Every
   callback gets Context first. All are required unless marked optional (NULL: as said there). */
typedef struct TVornalHostServices {
  uint32_t StructSize; /* sizeof(TVornalHostServices) */
  uint32_t Version;    /* VORNAL_HOST_SERVICES_VERSION */
  void* Context;

  /* --- data: settings, user variables, queries, sign-in, diagnosis, message box ---------------- */
  /* A system setting ("CRV_TLX_APIKEY"); empty text when it is not set. */
  int32_t(VORNAL_PACKAGE_CALL* GetVornalVariable)(void* context, const char* name, TVornalText* value);
  /* The text last stored under the key for the current user; empty when nothing was stored. */
  int32_t(VORNAL_PACKAGE_CALL* GetUserVariable)(void* context, const char* key, TVornalText* value);
  int32_t(VORNAL_PACKAGE_CALL* SetUserVariable)(void* context, const char* key, const char* value);
  /* Runs one read-only query; the module reads named columns of the first row. */
  int32_t(VORNAL_PACKAGE_CALL* GetDataSet)(void* context, const char* sql, TVornalDataSet* rows);
  /* Shows the provider sign-in; *signedIn := 1 when the doctor is signed in (GetAccessToken then
     gives the token), else 0. */
  int32_t(VORNAL_PACKAGE_CALL* DoCheckAndShowProviderIDLogin)(void* context, int32_t* signedIn);
  /* Adds the text to the visit's diagnosis text. */
  int32_t(VORNAL_PACKAGE_CALL* DoAddDiagText)(void* context, const char* vn, const char* text);
  int32_t(VORNAL_PACKAGE_CALL* ShowMessage)(void* context, const char* text);
  /* A VORNAL_FACT_ value. */
  int32_t(VORNAL_PACKAGE_CALL* GetWorkplace)(void* context, int32_t fact, TVornalText* value);

  /* --- support: late-bound calls, posts, digest, visit screens, token, log -------------------- */
  /* A class method of the host's own ("MainFormUnit.TMainForm", "ShowAutoHideAlertWindow", title,
     message): returns when it returns. The module's own classes never come here. Optional: NULL
     makes such a call an error of the module's. */
  int32_t(VORNAL_PACKAGE_CALL* ExecuteFunction)(void* context, const char* qualifiedClassName, const char* methodName,
                                                uint32_t argumentCount, const TVornalValue* arguments);
  /* Posts the body; *answer := the answer body with its code page. A failed post answers text that
     is not valid JSON (empty is sound) and still returns 0: a non-zero return is the host's own
     failure. */
  int32_t(VORNAL_PACKAGE_CALL* Post)(void* context, const TVornalPost* post, TVornalText* answer);
  /* A digest of a citizen id (8-bit text in its code page), the same for the same id. */
  int32_t(VORNAL_PACKAGE_CALL* EncryptCIDMD5CRCPHR)(void* context, const TVornalText* cid, TVornalText* digest);
  /* The open outpatient visit screens, indexed from 0. */
  int32_t(VORNAL_PACKAGE_CALL* ScreenCount)(void* context, int32_t* count);
  /* The screen's "VN"; a non-zero return means the screen cannot be read (the module then drops it). */
  int32_t(VORNAL_PACKAGE_CALL* ScreenVN)(void* context, int32_t index, TVornalText* vn);
  /* Calls the screen's method of one text: "AddCCText" or "AddHPIText". */
  int32_t(VORNAL_PACKAGE_CALL* ScreenCall)(void* context, int32_t index, const char* methodName, const char* text);
  /* Removes entry `index` from the list of open screens. */
  int32_t(VORNAL_PACKAGE_CALL* ScreenDelete)(void* context, int32_t index);
  /* The signed-in doctor's access token; empty when nobody is signed in. */
  int32_t(VORNAL_PACKAGE_CALL* GetAccessToken)(void* context, TVornalText* token);
  /* One log line at a VORNAL_LOG_ level. */
  int32_t(VORNAL_PACKAGE_CALL* Log)(void* context, int32_t level, const char* text);
} TVornalHostServices;

/* Where the module's settings come from. */
#define VORNAL_SETTINGS_FILES                                                                             \
  0                            /* "VornalTalvoxAIModule.ini" in SettingsFolder, then the user's, then the \
                                  VORNAL_TALVOX_* variables (later ones win) */
#define VORNAL_SETTINGS_HOST 1 /* GetSetting below, asked for each key the module reads */

/* Which of the platform's services the module runs on. */
#define VORNAL_BACKEND_HEADLESS 0 /* virtual clock, scripted dialogs, no windows drawn, no browser page */
#define VORNAL_BACKEND_DESKTOP 1  /* the desktop's windows and browser, where this package has them */

typedef struct TVornalPlatform {
  uint32_t StructSize; /* sizeof(TVornalPlatform) */
  uint32_t Version;    /* VORNAL_PLATFORM_VERSION */
  int32_t Backend;     /* VORNAL_BACKEND_ */
  int32_t Settings;    /* VORNAL_SETTINGS_ */
  /* VORNAL_SETTINGS_FILES: the folder of the settings file (UTF-8); NULL or "": the package's own.
     VORNAL_SETTINGS_HOST: what relative paths in the settings (CaFile) are relative to. */
  const char* SettingsFolder;
  void* SettingsContext;
  /* VORNAL_SETTINGS_HOST: *value := the setting's UTF-8 value; return 0 with empty text when it is
     not set. Called with SettingsContext. */
  int32_t(VORNAL_PACKAGE_CALL* GetSetting)(void* context, const char* key, TVornalText* value);
} TVornalPlatform;

/* Modal answers of the headless doctor. */
#define VORNAL_ANSWER_OK 1
#define VORNAL_ANSWER_CANCEL 2
#define VORNAL_ANSWER_YES 6
#define VORNAL_ANSWER_NO 7

/* What the headless doctor does in the summary window when it opens (VornalHeadlessSetSummaryAction). */
#define VORNAL_SUMMARY_APPLY 1 /* presses apply */
#define VORNAL_SUMMARY_CLOSE 2 /* presses close */
#define VORNAL_SUMMARY_KEEP                                                    \
  3 /* keeps it for later: it stays pending and is offered at the visit's next \
       opening and at the module's next start */

typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHostStart)(const TVornalHostServices* host,
                                                       const TVornalPlatform* platform);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHostStop)(void);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalShowRecordingWindow)(const char* vn);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalProcessMessages)(void);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHeadlessRunFor)(int32_t milliseconds);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHeadlessAnalyse)(void);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHeadlessSetSummaryAction)(int32_t action);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHeadlessSummaryWindowCount)(void);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHeadlessAnswerDialog)(int32_t answer);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHeadlessDialogCount)(void);
typedef const char*(VORNAL_PACKAGE_CALL* TVornalHeadlessDialogText)(int32_t index);
typedef int64_t(VORNAL_PACKAGE_CALL* TVornalHeadlessNowMs)(void);
typedef int32_t(VORNAL_PACKAGE_CALL* TVornalHttpPost)(const TVornalPost* post, TVornalText* answer);

/* Declared where the package is built, or where a C host links it (define VORNAL_LINK_PACKAGE). */
#if defined(VORNAL_BUILDING_PACKAGE) || defined(VORNAL_LINK_PACKAGE)
#ifdef VORNAL_BUILDING_PACKAGE
#define VORNAL_C_FACE VORNAL_PACKAGE_EXPORT
#else
#define VORNAL_C_FACE
#endif
/* Starts the platform on the calling thread (it becomes the main thread), takes the host's table and
   starts the package. On failure nothing stays started. VORNAL_E_STATE when started already. */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHostStart(const TVornalHostServices* host,
                                                          const TVornalPlatform* platform);
/* Closes the module's windows, runs the package's shut-down, stops the platform and lets go of the
   host's table. With nothing started it does nothing. Non-zero when a unit's shut-down failed; all
   is stopped either way. */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHostStop(void);
/* TVornalTalvoxSpeech2TextViewForm.DoShowForm(vn); returns when the call does (on the desktop the
   window stays open; on the headless backends time moves only with VornalHeadlessRunFor). */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalShowRecordingWindow(const char* vn);
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalProcessMessages(void);

/* Headless backends only (else VORNAL_E_UNAVAILABLE). */
/* Runs the message loop while `milliseconds` of virtual time pass; timers fire when due. */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHeadlessRunFor(int32_t milliseconds);
/* Presses the open recording window's analyse button. The summary window that follows is modal:
   the action set before acts in it, then this returns. VORNAL_E_STATE: no window or the button is
   not usable yet. */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHeadlessAnalyse(void);
/* What the doctor does in each summary window that opens modally from now on: VORNAL_SUMMARY_. */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHeadlessSetSummaryAction(int32_t action);
/* How many summary windows the headless doctor has acted in so far. */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHeadlessSummaryWindowCount(void);
/* The answer to the next message dialog (VORNAL_ANSWER_); unscripted ones get their default. */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHeadlessAnswerDialog(int32_t answer);
/* The message dialogs shown so far, and the text of one by its number from 0 ("" when out of range,
   or when it is one of the oldest, which a long run no longer keeps). */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHeadlessDialogCount(void);
VORNAL_C_FACE const char* VORNAL_PACKAGE_CALL VornalHeadlessDialogText(int32_t index);
/* The virtual time, in milliseconds since the start; -1 when not headless. */
VORNAL_C_FACE int64_t VORNAL_PACKAGE_CALL VornalHeadlessNowMs(void);

/* Sends the post with the module's HTTPS client and the module's settings (CaFile, ConnectTo,
   CallDeadlineMs); VORNAL_POST_TOKEN sends a non-empty token as "Authorization: Bearer ...", and a
   VORNAL_POST_HEADER header may hold several lines, each ended by LF, each sent as one header.
   *answer := the answer body (UTF-8), or for a failed call a short Thai text naming the cause (never
   valid JSON) with VORNAL_OK all the same, as a host's Post answers. Needs a started platform. */
VORNAL_C_FACE int32_t VORNAL_PACKAGE_CALL VornalHttpPost(const TVornalPost* post, TVornalText* answer);
#ifndef VORNAL_BUILDING_PACKAGE
/* A host that links the package reaches it directly; one that loads it looks it up by this name. */
VORNAL_C_FACE const char* VORNAL_PACKAGE_CALL GetPackageLastError(void);
#endif
#undef VORNAL_C_FACE
#endif

#ifdef __cplusplus
}
#endif

#endif
