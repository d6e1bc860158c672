/* A host in plain C: it loads the module package through its C face, keeps one visit in memory,
   signs the doctor in, runs one consultation on the headless backends and prints its account of
   the run (JSON): the posts it made for the module, what its visit screen and the visit's
   diagnosis received, the dialogs shown. The same source builds for Linux and for Windows.

     vornal-c-host PACKAGE SETTINGS-FOLDER VN USER PASSWORD CLIENT-ID SECRET-KEY TRANSCRIPTION-KEY
                   [CONFIG-FOLDER]

   With VORNAL_C_HOST_SUMMARY=keep the doctor keeps the summary for later instead of applying it;
   with VORNAL_C_HOST_ANSWER=yes the first message dialog (the offer of a pending summary) is
   answered yes.

   With VORNAL_C_HOST_ANSWER_CODE_PAGE=874 in the environment the host hands the transcription
   service's summary answers back in the Thai code page (874), as a host whose HTTP layer answers in
   the system's code page does.

   SETTINGS-FOLDER holds the module's settings file (VornalTalvoxAIModule.ini). CONFIG-FOLDER, when
   given, is the user's folder the module keeps its own files in (the outbox): this process's
   APPDATA on Windows, XDG_CONFIG_HOME elsewhere. Exit status 0 when
   the summary was applied and reported saved, 1 when not, 2 when the module could not start. */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* setenv */
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cface/VornalTalvoxModule.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dlfcn.h>
#endif

/* --- the package's functions, looked up by name ------------------------------------------- */

static TVornalHostStart HostStart;
static TVornalHostStop HostStop;
static TVornalShowRecordingWindow ShowRecordingWindow;
static TVornalHeadlessRunFor RunFor;
static TVornalHeadlessAnalyse Analyse;
static TVornalHeadlessSetSummaryAction SetSummaryAction;
static TVornalHeadlessSummaryWindowCount SummaryWindowCount;
static TVornalHeadlessAnswerDialog AnswerDialog;
static TVornalHeadlessDialogCount DialogCount;
static TVornalHeadlessDialogText DialogText;
static TVornalHeadlessNowMs NowMs;
static TVornalHttpPost HttpPost;
static TGetPackageLastError LastError;

#ifdef _WIN32
static wchar_t* Wide(const char* utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
  wchar_t* w = (wchar_t*)malloc(sizeof(wchar_t) * (size_t)(n > 0 ? n : 1));
  if (!w) exit(2);
  if (n <= 0) w[0] = 0;
  else MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, n);
  return w;
}
static void* Open(const char* utf8) {
  wchar_t* w = Wide(utf8);
  void* h = (void*)LoadLibraryW(w);
  free(w);
  return h;
}
static void* Symbol(void* library, const char* name) {
  FARPROC f = GetProcAddress((HMODULE)library, name);
  void* p;
  memcpy(&p, &f, sizeof p);
  return p;
}
#else
static void* Open(const char* utf8) { return dlopen(utf8, RTLD_NOW | RTLD_LOCAL); }
static void* Symbol(void* library, const char* name) { return dlsym(library, name); }
#endif

/* A function pointer from the address the loader gave (ISO C casts no object pointer to one). */
#define LOOKUP(library, variable, name)                          \
  do {                                                           \
    void* address = Symbol(library, name);                       \
    if (!address) {                                              \
      fprintf(stderr, "the package has no function %s\n", name); \
      return 0;                                                  \
    }                                                            \
    memcpy(&variable, &address, sizeof variable);                \
  } while (0)

static int LoadPackage(const char* path) {
  void* library = Open(path);
  if (!library) {
    fprintf(stderr, "the package %s cannot be loaded\n", path);
    return 0;
  }
  LOOKUP(library, HostStart, "VornalHostStart");
  LOOKUP(library, HostStop, "VornalHostStop");
  LOOKUP(library, ShowRecordingWindow, "VornalShowRecordingWindow");
  LOOKUP(library, RunFor, "VornalHeadlessRunFor");
  LOOKUP(library, Analyse, "VornalHeadlessAnalyse");
  LOOKUP(library, SetSummaryAction, "VornalHeadlessSetSummaryAction");
  LOOKUP(library, SummaryWindowCount, "VornalHeadlessSummaryWindowCount");
  LOOKUP(library, AnswerDialog, "VornalHeadlessAnswerDialog");
  LOOKUP(library, DialogCount, "VornalHeadlessDialogCount");
  LOOKUP(library, DialogText, "VornalHeadlessDialogText");
  LOOKUP(library, NowMs, "VornalHeadlessNowMs");
  LOOKUP(library, HttpPost, "VornalHttpPost");
  LOOKUP(library, LastError, "GetPackageLastError");
  return 1;
}

/* --- growing text, and what the host keeps ------------------------------------------------ */

typedef struct TBuffer {
  char* Data;
  size_t Length, Capacity;
} TBuffer;

static void Append(TBuffer* b, const char* data, size_t length) {
  if (b->Length + length + 1 > b->Capacity) {
    size_t capacity = b->Capacity ? b->Capacity : 256;
    while (capacity < b->Length + length + 1) capacity *= 2;
    b->Data = (char*)realloc(b->Data, capacity);
    if (!b->Data) exit(2);
    b->Capacity = capacity;
  }
  if (length) memcpy(b->Data + b->Length, data, length);
  b->Length += length;
  b->Data[b->Length] = 0;
}
static void AppendText(TBuffer* b, const char* s) { Append(b, s, strlen(s)); }

/* A JSON string of the bytes (the module's texts are UTF-8). */
static void AppendJson(TBuffer* b, const char* s, size_t length) {
  size_t i;
  AppendText(b, "\"");
  for (i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)s[i];
    char escaped[8];
    if (c == '"' || c == '\\') {
      escaped[0] = '\\', escaped[1] = (char)c, escaped[2] = 0;
      AppendText(b, escaped);
    } else if (c < 0x20) {
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      AppendText(b, escaped);
    } else {
      Append(b, (const char*)&c, 1);
    }
  }
  AppendText(b, "\"");
}

typedef struct THost {
  const char* VN;
  const char* User;
  const char* Password;
  const char* ClientId;
  const char* SecretKey;
  const char* TranscriptionKey;
  TBuffer Token;
  TBuffer Answer;                                 /* the text the last callback handed back */
  TBuffer Requests, CC, HPI, Diag, Messages, Log; /* Requests, CC, HPI, Messages: JSON array elements */
  int ScreenOpen;
  int AnswerCodePage; /* of the summary answers */
  char UserVariables[8][2][512];
  int UserVariableCount;
} THost;

static TVornalText Give(TBuffer* b, const char* data, size_t length) {
  TVornalText t;
  b->Length = 0;
  Append(b, data, length);
  t.Data = b->Data;
  t.Length = (uint32_t)length;
  t.CodePage = VORNAL_CP_UTF8;
  return t;
}
static TVornalText GiveText(TBuffer* b, const char* s) { return Give(b, s, strlen(s)); }

/* --- the host's services ------------------------------------------------------------------ */

static int32_t VORNAL_PACKAGE_CALL GetVornalVariable(void* context, const char* name, TVornalText* value) {
  THost* h = (THost*)context;
  *value = GiveText(&h->Answer, strcmp(name, "CRV_TLX_APIKEY") == 0 ? h->TranscriptionKey : "");
  return 0;
}

static int32_t VORNAL_PACKAGE_CALL GetUserVariable(void* context, const char* key, TVornalText* value) {
  THost* h = (THost*)context;
  int i;
  for (i = 0; i < h->UserVariableCount; ++i)
    if (strcmp(h->UserVariables[i][0], key) == 0) {
      *value = GiveText(&h->Answer, h->UserVariables[i][1]);
      return 0;
    }
  *value = GiveText(&h->Answer, "");
  return 0;
}

static int32_t VORNAL_PACKAGE_CALL SetUserVariable(void* context, const char* key, const char* value) {
  THost* h = (THost*)context;
  int i;
  if (strlen(key) >= 512 || strlen(value) >= 512) return 1;
  for (i = 0; i < h->UserVariableCount; ++i)
    if (strcmp(h->UserVariables[i][0], key) == 0) break;
  if (i == h->UserVariableCount) {
    if (i == 8) return 1;
    ++h->UserVariableCount;
    strcpy(h->UserVariables[i][0], key);
  }
  strcpy(h->UserVariables[i][1], value);
  return 0;
}

/* The visit, in memory: the columns the module reads of it. */
static const char* const VisitColumns[] = {"oqueue", "ptname", "cid"};
static const char* VisitCells[] = {"1", "นายสมชาย ใจดี", "1103700012345"}; /* UTF-8, as the source is */

static int32_t VORNAL_PACKAGE_CALL GetDataSet(void* context, const char* sql, TVornalDataSet* rows) {
  THost* h = (THost*)context;
  char quoted[64];
  snprintf(quoted, sizeof quoted, "'%s'", h->VN);
  rows->ColumnCount = 3;
  rows->Columns = VisitColumns;
  rows->RowCount = strstr(sql, quoted) ? 1 : 0;
  rows->Cells = VisitCells;
  return 0;
}

/* The value of a text field of a flat JSON answer ("" when not there). */
static void Field(const char* json, const char* name, TBuffer* out) {
  char key[64];
  const char *at, *end;
  out->Length = 0;
  Append(out, "", 0);
  snprintf(key, sizeof key, "\"%s\"", name);
  at = strstr(json, key);
  if (!at) return;
  at = strchr(at + strlen(key), '"');
  if (!at) return;
  end = strchr(++at, '"');
  if (end) Append(out, at, (size_t)(end - at));
}

static int32_t VORNAL_PACKAGE_CALL SignIn(void* context, int32_t* signedIn) {
  THost* h = (THost*)context;
  TBuffer body = {0}, header = {0};
  TVornalPost post;
  TVornalText answer;
  AppendText(&body, "{\"username\":");
  AppendJson(&body, h->User, strlen(h->User));
  AppendText(&body, ",\"password\":");
  AppendJson(&body, h->Password, strlen(h->Password));
  AppendText(&body, "}");
  AppendText(&header, "client-id: ");
  AppendText(&header, h->ClientId);
  AppendText(&header, "\nsecret-key: ");
  AppendText(&header, h->SecretKey);
  memset(&post, 0, sizeof post);
  post.StructSize = sizeof post;
  post.Kind = VORNAL_POST_HEADER;
  post.Server = "provider.vornal.test";
  post.Port = "443";
  post.Path = "/api/v1/services/signin";
  post.Body.Data = body.Data, post.Body.Length = (uint32_t)body.Length;
  post.Header.Data = header.Data, post.Header.Length = (uint32_t)header.Length;
  post.ContentType = "application/json";
  post.UseHttps = 1;
  post.ConnectTimeoutMs = post.SendTimeoutMs = post.ReceiveTimeoutMs = 10000;
  *signedIn = 0;
  if (HttpPost(&post, &answer) == VORNAL_OK) {
    TBuffer text = {0};
    Append(&text, answer.Data, answer.Length);
    Field(text.Data, "access_token", &h->Token);
    *signedIn = h->Token.Length > 0;
    free(text.Data);
  }
  free(body.Data);
  free(header.Data);
  return 0;
}

static int32_t VORNAL_PACKAGE_CALL DoAddDiagText(void* context, const char* vn, const char* text) {
  THost* h = (THost*)context;
  if (strcmp(vn, h->VN) == 0) AppendText(&h->Diag, text);
  return 0;
}

static int32_t VORNAL_PACKAGE_CALL ShowMessage(void* context, const char* text) {
  THost* h = (THost*)context;
  if (h->Messages.Length) AppendText(&h->Messages, ",");
  AppendJson(&h->Messages, text, strlen(text));
  return 0;
}

static int32_t VORNAL_PACKAGE_CALL GetWorkplace(void* context, int32_t fact, TVornalText* value) {
  THost* h = (THost*)context;
  *value = GiveText(&h->Answer, fact == VORNAL_FACT_HOSPITAL_NAME   ? "C host clinic"
                                : fact == VORNAL_FACT_HOSPITAL_CODE ? "10999"
                                                                    : "127.0.0.1");
  return 0;
}

static int32_t VORNAL_PACKAGE_CALL ExecuteFunction(void* context, const char* qualifiedClassName,
                                                   const char* methodName, uint32_t argumentCount,
                                                   const TVornalValue* arguments) {
  THost* h = (THost*)context;
  uint32_t i;
  /* The main form's alert: kept among the messages. */
  if (strcmp(qualifiedClassName, "MainFormUnit.TMainForm") != 0 || strcmp(methodName, "ShowAutoHideAlertWindow") != 0)
    return 1;
  for (i = 0; i < argumentCount; ++i)
    if (arguments[i].Kind == VORNAL_VALUE_TEXT) ShowMessage(h, arguments[i].Text);
  return 0;
}

/* UTF-8 text in the Thai code page: ASCII as it is, U+0E01..U+0E5B at 0xA1..0xFB, anything else '?'. */
static void ToThai(const char* utf8, uint32_t length, TBuffer* out) {
  uint32_t i = 0;
  out->Length = 0;
  Append(out, "", 0);
  while (i < length) {
    unsigned char c = (unsigned char)utf8[i];
    char b = '?';
    uint32_t size = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0x80) b = (char)c;
    else if (size == 3 && i + 2 < length) {
      unsigned u =
          ((c & 0x0Fu) << 12) | (((unsigned char)utf8[i + 1] & 0x3Fu) << 6) | ((unsigned char)utf8[i + 2] & 0x3Fu);
      if (u >= 0x0E01 && u <= 0x0E5B) b = (char)(0xA0 + (u - 0x0E00));
    }
    Append(out, &b, 1);
    i += size;
  }
}

static int32_t VORNAL_PACKAGE_CALL Post(void* context, const TVornalPost* post, TVornalText* answer) {
  THost* h = (THost*)context;
  TVornalText sent;
  if (h->Requests.Length) AppendText(&h->Requests, ",");
  AppendText(&h->Requests, "{\"path\":");
  AppendJson(&h->Requests, post->Path, strlen(post->Path));
  AppendText(&h->Requests, ",\"body\":");
  AppendJson(&h->Requests, post->Body.Data, post->Body.Length);
  AppendText(&h->Requests, "}");
  if (HttpPost(post, &sent) != VORNAL_OK) return 1;
  if (h->AnswerCodePage == VORNAL_CP_THAI && strstr(post->Path, "/v2/summary")) {
    ToThai(sent.Data, sent.Length, &h->Answer);
    answer->Data = h->Answer.Data, answer->Length = (uint32_t)h->Answer.Length, answer->CodePage = VORNAL_CP_THAI;
  } else {
    *answer = Give(&h->Answer, sent.Data, sent.Length);
  }
  return 0;
}

/* Not a secret digest: this host's own stand-in, the same for the same id. */
static int32_t VORNAL_PACKAGE_CALL Digest(void* context, const TVornalText* cid, TVornalText* digest) {
  THost* h = (THost*)context;
  uint32_t i, hash = 2166136261u;
  char hex[16];
  for (i = 0; i < cid->Length; ++i) hash = (hash ^ (unsigned char)cid->Data[i]) * 16777619u;
  snprintf(hex, sizeof hex, "%08x", (unsigned)hash);
  *digest = GiveText(&h->Answer, hex);
  return 0;
}

static int32_t VORNAL_PACKAGE_CALL ScreenCount(void* context, int32_t* count) {
  *count = ((THost*)context)->ScreenOpen;
  return 0;
}
static int32_t VORNAL_PACKAGE_CALL ScreenVN(void* context, int32_t index, TVornalText* vn) {
  THost* h = (THost*)context;
  if (index != 0 || !h->ScreenOpen) return 1;
  *vn = GiveText(&h->Answer, h->VN);
  return 0;
}
static int32_t VORNAL_PACKAGE_CALL ScreenCall(void* context, int32_t index, const char* methodName, const char* text) {
  THost* h = (THost*)context;
  if (index != 0 || !h->ScreenOpen) return 1;
  TBuffer* texts = strcmp(methodName, "AddCCText") == 0    ? &h->CC
                   : strcmp(methodName, "AddHPIText") == 0 ? &h->HPI
                                                           : NULL;
  if (!texts) return 1;
  if (texts->Length) AppendText(texts, ",");
  AppendJson(texts, text, strlen(text));
  return 0;
}
static int32_t VORNAL_PACKAGE_CALL ScreenDelete(void* context, int32_t index) {
  THost* h = (THost*)context;
  if (index == 0) h->ScreenOpen = 0;
  return 0;
}
static int32_t VORNAL_PACKAGE_CALL GetAccessToken(void* context, TVornalText* token) {
  THost* h = (THost*)context;
  *token = Give(&h->Answer, h->Token.Data ? h->Token.Data : "", h->Token.Length);
  return 0;
}
static int32_t VORNAL_PACKAGE_CALL Log(void* context, int32_t level, const char* text) {
  THost* h = (THost*)context;
  AppendText(&h->Log, level == VORNAL_LOG_ERROR ? "E " : level == VORNAL_LOG_DEBUG ? "D " : "M ");
  AppendText(&h->Log, text);
  AppendText(&h->Log, "\n");
  return 0;
}

/* --- the consultation --------------------------------------------------------------------- */

static int Failed(const char* step, int32_t rc) {
  if (rc == VORNAL_OK) return 0;
  fprintf(stderr, "%s failed (%d): %s\n", step, (int)rc, LastError());
  return 1;
}

static int Run(int argc, char** argv) {
  THost host;
  TVornalHostServices services;
  TVornalPlatform platform;
  TBuffer account = {0};
  int32_t i, rc, action;
  int saved = 0;
  if (argc != 9 && argc != 10) {
    fprintf(stderr,
            "usage: vornal-c-host PACKAGE SETTINGS-FOLDER VN USER PASSWORD CLIENT-ID SECRET-KEY "
            "TRANSCRIPTION-KEY [CONFIG-FOLDER]\n");
    return 2;
  }
  if (argc == 10) {
#ifdef _WIN32
    wchar_t* folder = Wide(argv[9]);
    SetEnvironmentVariableW(L"APPDATA", folder);
    free(folder);
#else
    setenv("XDG_CONFIG_HOME", argv[9], 1);
#endif
  }
  if (!LoadPackage(argv[1])) return 2;
  memset(&host, 0, sizeof host);
  host.VN = argv[3], host.User = argv[4], host.Password = argv[5];
  host.ClientId = argv[6], host.SecretKey = argv[7], host.TranscriptionKey = argv[8];
  host.ScreenOpen = 1;
  {
    const char* codePage = getenv("VORNAL_C_HOST_ANSWER_CODE_PAGE");
    host.AnswerCodePage = codePage ? atoi(codePage) : VORNAL_CP_UTF8;
  }

  memset(&services, 0, sizeof services);
  services.StructSize = sizeof services;
  services.Version = VORNAL_HOST_SERVICES_VERSION;
  services.Context = &host;
  services.GetVornalVariable = GetVornalVariable;
  services.GetUserVariable = GetUserVariable;
  services.SetUserVariable = SetUserVariable;
  services.GetDataSet = GetDataSet;
  services.DoCheckAndShowProviderIDLogin = SignIn;
  services.DoAddDiagText = DoAddDiagText;
  services.ShowMessage = ShowMessage;
  services.GetWorkplace = GetWorkplace;
  services.ExecuteFunction = ExecuteFunction;
  services.Post = Post;
  services.EncryptCIDMD5CRCPHR = Digest;
  services.ScreenCount = ScreenCount;
  services.ScreenVN = ScreenVN;
  services.ScreenCall = ScreenCall;
  services.ScreenDelete = ScreenDelete;
  services.GetAccessToken = GetAccessToken;
  services.Log = Log;

  memset(&platform, 0, sizeof platform);
  platform.StructSize = sizeof platform;
  platform.Version = VORNAL_PLATFORM_VERSION;
  platform.Backend = VORNAL_BACKEND_HEADLESS;
  platform.Settings = VORNAL_SETTINGS_FILES;
  platform.SettingsFolder = argv[2];

  if ((rc = HostStart(&services, &platform)) != VORNAL_OK) {
    Failed("VornalHostStart", rc);
    return 2;
  }
  {
    const char* summary = getenv("VORNAL_C_HOST_SUMMARY");
    const char* answer = getenv("VORNAL_C_HOST_ANSWER");
    action = summary && strcmp(summary, "keep") == 0 ? VORNAL_SUMMARY_KEEP : VORNAL_SUMMARY_APPLY;
    if (answer && strcmp(answer, "yes") == 0) AnswerDialog(VORNAL_ANSWER_YES);
  }
  if (Failed("VornalHeadlessSetSummaryAction", SetSummaryAction(action)) ||
      Failed("VornalShowRecordingWindow", ShowRecordingWindow(host.VN)) ||
      Failed("VornalHeadlessRunFor", RunFor(8500)) || Failed("VornalHeadlessAnalyse", Analyse())) {
  } else {
    /* The module polls the transcription service until the summary is made (virtual time). */
    while (SummaryWindowCount() == 0 && NowMs() < 120000) RunFor(100);
    RunFor(1000);
  }

  AppendText(&account, "{\"program\":\"vornal-c-host\",\"requests\":[");
  Append(&account, host.Requests.Data ? host.Requests.Data : "", host.Requests.Length);
  AppendText(&account, "],\"screens\":[{\"vn\":");
  AppendJson(&account, host.VN, strlen(host.VN));
  AppendText(&account, ",\"cc\":[");
  Append(&account, host.CC.Data ? host.CC.Data : "", host.CC.Length);
  AppendText(&account, "],\"hpi\":[");
  Append(&account, host.HPI.Data ? host.HPI.Data : "", host.HPI.Length);
  AppendText(&account, "]}],\"diagnosis\":[{\"vn\":");
  AppendJson(&account, host.VN, strlen(host.VN));
  AppendText(&account, ",\"diag_text\":");
  AppendJson(&account, host.Diag.Data ? host.Diag.Data : "", host.Diag.Length);
  AppendText(&account, "}],\"dialogs\":[");
  for (i = 0; i < DialogCount(); ++i) {
    const char* text = DialogText(i);
    if (i) AppendText(&account, ",");
    AppendJson(&account, text, strlen(text));
    if (strcmp(text, "บันทึกสำเร็จ!") == 0) saved = 1;
  }
  AppendText(&account, "],\"messages\":[");
  Append(&account, host.Messages.Data ? host.Messages.Data : "", host.Messages.Length);
  AppendText(&account, "],\"summary_windows\":");
  {
    char n[16];
    snprintf(n, sizeof n, "%d", (int)SummaryWindowCount());
    AppendText(&account, n);
  }
  AppendText(&account, "}\n");
  fwrite(account.Data, 1, account.Length, stdout);
  if (host.Log.Length) fwrite(host.Log.Data, 1, host.Log.Length, stderr);

  if ((rc = HostStop()) != VORNAL_OK) Failed("VornalHostStop", rc);
  rc = saved && host.CC.Length && host.Diag.Length ? 0 : 1;
  free(account.Data);
  free(host.Token.Data), free(host.Answer.Data), free(host.Requests.Data), free(host.CC.Data);
  free(host.HPI.Data), free(host.Diag.Data), free(host.Messages.Data), free(host.Log.Data);
  return rc;
}

#ifdef _WIN32
/* The arguments as UTF-8, whatever the console's code page: a Thai folder name survives. */
int main(void) {
  int argc = 0, i, status;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  char** argv = (char**)calloc((size_t)argc + 1, sizeof(char*));
  if (!wide || !argv) return 2;
  for (i = 0; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, NULL, 0, NULL, NULL);
    argv[i] = (char*)malloc((size_t)(n > 0 ? n : 1));
    if (!argv[i]) return 2;
    argv[i][0] = 0;
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argv[i], n, NULL, NULL);
  }
  status = Run(argc, argv);
  LocalFree(wide);
  return status;
}
#else
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
