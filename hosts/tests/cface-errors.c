/* The C face's refusals, from a C program linked with the package by the C compiler: each failure
   is a return code, and GetPackageLastError says why; nothing stays started after one. */
#include <stdio.h>
#include <string.h>

#define VORNAL_LINK_PACKAGE
#include "cface/VornalTalvoxModule.h"

static int failures = 0;

static void Expect(const char* name, int32_t got, int32_t wanted, const char* why) {
  const char* error = GetPackageLastError();
  if (got != wanted || (wanted != VORNAL_OK && (!error || !strstr(error, why)))) {
    printf("FAIL %s: code %d (wanted %d), last error \"%s\" (wanted it to name \"%s\")\n", name, (int)got, (int)wanted,
           error ? error : "(null)", why);
    ++failures;
  } else {
    printf("ok   %s: %d \"%s\"\n", name, (int)got, error);
  }
}

static int32_t VORNAL_PACKAGE_CALL Log(void* context, int32_t level, const char* text) {
  (void)context, (void)level, (void)text;
  return 0;
}

int main(void) {
  TVornalHostServices host;
  TVornalPlatform platform;
  memset(&host, 0, sizeof host);
  host.StructSize = sizeof host;
  host.Version = VORNAL_HOST_SERVICES_VERSION;
  host.Log = Log;
  memset(&platform, 0, sizeof platform);
  platform.StructSize = sizeof platform;
  platform.Version = VORNAL_PLATFORM_VERSION;

  Expect("stop with nothing started", VornalHostStop(), VORNAL_OK, "");
  Expect("a window before the start", VornalShowRecordingWindow("681218080001"), VORNAL_E_STATE, "not started");
  Expect("time before the start", VornalHeadlessRunFor(10), VORNAL_E_STATE, "not started");
  Expect("a post before the start", VornalHttpPost(NULL, NULL), VORNAL_E_STATE, "not started");
  Expect("no table", VornalHostStart(NULL, &platform), VORNAL_E_ARGUMENT, "no host's table");
  host.Version = 99;
  Expect("a table of another version", VornalHostStart(&host, &platform), VORNAL_E_VERSION, "version 99");
  host.Version = VORNAL_HOST_SERVICES_VERSION;
  host.StructSize = sizeof host + 8;
  Expect("a table larger than known", VornalHostStart(&host, &platform), VORNAL_E_VERSION, "size");
  host.StructSize = sizeof host;
  Expect("a table without its callbacks", VornalHostStart(&host, &platform), VORNAL_E_ARGUMENT, "GetVornalVariable");
  Expect("still not started after a refusal", VornalHeadlessAnalyse(), VORNAL_E_STATE, "not started");
  Expect("the desktop time-out: no headless clock", (int32_t)VornalHeadlessNowMs(), -1, "");
  return failures ? 1 : 0;
}
