/* What a host sees of a module package: six plain C entry points and the package table.

   A host loads the package with the system loader and looks the entry points up by these names
   (the typedefs below give their types). These six are all that the package exports:

     GetPackageInfoTable  the package table: units in start-up order, the window classes
     Initialize           runs the start-up of every unit in table order. 0: all started. Non-zero:
                          the start-up of one unit failed; the package stopped at that unit, shut
                          down the units it had started (that one included), in reverse order, and
                          is as before the call. GetPackageLastError tells which unit and why.
     Finalize             runs the shut-down of the units that a successful Initialize started, in
                          reverse table order; with nothing started it does nothing. 0: done.
                          Non-zero: a unit's shut-down failed; the others still ran.
     PackageLoad          the same as Initialize (the package unit's own name for it)
     PackageUnload        the same as Finalize
     GetPackageLastError  why the last Initialize or Finalize failed, as UTF-8 text; "" after one
                          that succeeded. Owned by the package, valid until the next call of
                          either. Never NULL.

   The module's windows are owned by the platform's application object, and their code lives in the
   package: a host closes them, or shuts the platform down, before it unloads the package (after
   Finalize), never the other way round.

   Calls come from one thread, the host's user-interface thread. No exception leaves an entry
   point or a unit routine of the table. Every entry point and every routine in the table uses the
   C calling convention (VORNAL_PACKAGE_CALL: __cdecl on Windows, where 32-bit code has several
   conventions), so its exported name is the plain name above on every platform.

   The table carries its own size and version, so a host can refuse one it does not understand.
   The class information it points to is C++ (rtti::TRttiClass): TypeInfoAbi names its layout, the
   C++ library, the pointer size and the sizes of its records as the package was built, and a host
   registers the classes only when that is exactly its own rtti::TypeInfoAbi(). */
#pragma once

#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#define VORNAL_PACKAGE_CALL __cdecl
#define VORNAL_PACKAGE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define VORNAL_PACKAGE_CALL
#define VORNAL_PACKAGE_EXPORT __attribute__((visibility("default")))
#else
#error "no export rule for this compiler"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VORNAL_PACKAGE_TABLE_VERSION 2u

typedef struct TPackageUnitEntry {
  const char* UnitName;
  /* The unit's start-up; its own counter makes a repeat do nothing. 0 on success; otherwise the
     reason is in GetPackageLastError. */
  int(VORNAL_PACKAGE_CALL* Initialization)(void);
  /* The unit's shut-down; work only at the last one. Returns as Initialization does. */
  int(VORNAL_PACKAGE_CALL* Finalization)(void);
} TPackageUnitEntry;

typedef struct TPackageTypeEntry {
  const char* UnitName;
  const char* ClassName;
  const void* TypeInfo; /* the class's rtti::TRttiClass, for the platform's class registry */
} TPackageTypeEntry;

typedef struct TPackageInfoTable {
  uint32_t StructSize; /* sizeof(TPackageInfoTable) */
  uint32_t Version;    /* VORNAL_PACKAGE_TABLE_VERSION */
  uint32_t UnitCount;
  const TPackageUnitEntry* Units; /* in start-up order */
  uint32_t TypeCount;
  const TPackageTypeEntry* Types;
  const char* TypeInfoAbi; /* the layout of every TypeInfo: rtti::TypeInfoAbi() of the package */
  uint32_t UnitNameCount;
  const char* const* UnitNames;
} TPackageInfoTable;

typedef const TPackageInfoTable*(VORNAL_PACKAGE_CALL* TGetPackageInfoTable)(void);
typedef int(VORNAL_PACKAGE_CALL* TInitialize)(void);
typedef int(VORNAL_PACKAGE_CALL* TFinalize)(void);
typedef const char*(VORNAL_PACKAGE_CALL* TGetPackageLastError)(void);

/* Declared only where a package is built, so that a host's own functions of these common names do
   not meet them. */
#ifdef VORNAL_BUILDING_PACKAGE
VORNAL_PACKAGE_EXPORT const TPackageInfoTable* VORNAL_PACKAGE_CALL GetPackageInfoTable(void);
VORNAL_PACKAGE_EXPORT int VORNAL_PACKAGE_CALL Initialize(void);
VORNAL_PACKAGE_EXPORT int VORNAL_PACKAGE_CALL Finalize(void);
VORNAL_PACKAGE_EXPORT int VORNAL_PACKAGE_CALL PackageLoad(void);
VORNAL_PACKAGE_EXPORT int VORNAL_PACKAGE_CALL PackageUnload(void);
VORNAL_PACKAGE_EXPORT const char* VORNAL_PACKAGE_CALL GetPackageLastError(void);
#endif

#ifdef __cplusplus
}
#endif
