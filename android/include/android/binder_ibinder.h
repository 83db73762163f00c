// Binder objects of the binder NDK: classes of local objects, proxies of
// remote ones, transactions and death notifications.
#pragma once
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum { FIRST_CALL_TRANSACTION = 0x00000001, LAST_CALL_TRANSACTION = 0x00ffffff };
enum { FLAG_ONEWAY = 0x01 };

struct AIBinder;
typedef struct AIBinder AIBinder;
struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;
struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;
struct AIBinder_DeathRecipient;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

typedef void *(*AIBinder_Class_onCreate)(void *args);
typedef void (*AIBinder_Class_onDestroy)(void *userData);
// Called with the parcel positioned after the checked interface token.
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder *binder, transaction_code_t code,
                                                     const AParcel *in, AParcel *out);

// Classes live for the life of the process.
AIBinder_Class *AIBinder_Class_define(const char *interfaceDescriptor, AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
const char *AIBinder_Class_getDescriptor(const AIBinder_Class *clazz);

// A new local object (one strong reference for the caller).
AIBinder *AIBinder_new(const AIBinder_Class *clazz, void *args);
bool AIBinder_isRemote(const AIBinder *binder);
bool AIBinder_isAlive(const AIBinder *binder);
binder_status_t AIBinder_ping(AIBinder *binder);
bool AIBinder_associateClass(AIBinder *binder, const AIBinder_Class *clazz);
const AIBinder_Class *AIBinder_getClass(AIBinder *binder);
void *AIBinder_getUserData(AIBinder *binder);
void AIBinder_incStrong(AIBinder *binder);
void AIBinder_decStrong(AIBinder *binder);
int32_t AIBinder_debugGetRefCount(AIBinder *binder);

AIBinder_Weak *AIBinder_Weak_new(AIBinder *binder);
void AIBinder_Weak_delete(AIBinder_Weak *weakBinder);
// A strong reference, or null when the object is gone.
AIBinder *AIBinder_Weak_promote(AIBinder_Weak *weakBinder);

// The caller of the transaction this thread serves; the process itself
// outside one.
pid_t AIBinder_getCallingPid(void);
uid_t AIBinder_getCallingUid(void);

// A parcel for a transaction to binder, with its class's interface token.
binder_status_t AIBinder_prepareTransaction(AIBinder *binder, AParcel **in);
// Sends *in (consumed) and, unless one-way, gives the reply in *out.
binder_status_t AIBinder_transact(AIBinder *binder, transaction_code_t code, AParcel **in, AParcel **out,
                                  binder_flags_t flags);

typedef void (*AIBinder_DeathRecipient_onBinderDied)(void *cookie);
AIBinder_DeathRecipient *AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onBinderDied);
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient *recipient);
binder_status_t AIBinder_linkToDeath(AIBinder *binder, AIBinder_DeathRecipient *recipient, void *cookie);
binder_status_t AIBinder_unlinkToDeath(AIBinder *binder, AIBinder_DeathRecipient *recipient, void *cookie);

#ifdef __cplusplus
}
#endif
