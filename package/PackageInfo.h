/* What a host sees of a module package: three plain C entry points and the package table.
   Every table carries its own size and version, so a host can refuse one it does not understand. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORNAL_PACKAGE_TABLE_VERSION 1u

typedef struct TPackageUnitEntry {
  const char* UnitName;
  void (*Initialization)(void); /* the unit's start-up; its own counter makes a repeat do nothing */
  void (*Finalization)(void);   /* the unit's shut-down; work only at the last one */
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
  uint32_t UnitNameCount;
  const char* const* UnitNames;
} TPackageInfoTable;

/* Entry points, looked up by these names. They return 0 on success; no exception leaves them. */
typedef const TPackageInfoTable* (*TGetPackageInfoTable)(void);
typedef int (*TInitialize)(void);
typedef int (*TFinalize)(void);

#ifdef __cplusplus
}
#endif
