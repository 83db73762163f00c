// Parcels of the binder NDK, written and read as Android's are: 4-byte
// aligned little-endian values, strings as UTF-16 with a length and a NUL,
// objects (binders, descriptors) as flat objects listed in the offsets array.
#pragma once
#include <android/binder_status.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AParcel;
typedef struct AParcel AParcel;
struct AIBinder;

// A parcel not tied to a transaction.
AParcel *AParcel_create(void);
void AParcel_delete(AParcel *parcel);

int32_t AParcel_getDataPosition(const AParcel *parcel);
binder_status_t AParcel_setDataPosition(const AParcel *parcel, int32_t position);
int32_t AParcel_getDataSize(const AParcel *parcel);
// Appends size bytes of from, starting at start, to to (its objects with them).
binder_status_t AParcel_appendFrom(const AParcel *from, AParcel *to, int32_t start, int32_t size);

binder_status_t AParcel_writeInt32(AParcel *parcel, int32_t value);
binder_status_t AParcel_writeUint32(AParcel *parcel, uint32_t value);
binder_status_t AParcel_writeInt64(AParcel *parcel, int64_t value);
binder_status_t AParcel_writeUint64(AParcel *parcel, uint64_t value);
binder_status_t AParcel_writeFloat(AParcel *parcel, float value);
binder_status_t AParcel_writeDouble(AParcel *parcel, double value);
binder_status_t AParcel_writeBool(AParcel *parcel, bool value);
binder_status_t AParcel_writeChar(AParcel *parcel, char16_t value);
binder_status_t AParcel_writeByte(AParcel *parcel, int8_t value);
// UTF-8 in, UTF-16 on the wire; null with length -1.
binder_status_t AParcel_writeString(AParcel *parcel, const char *string, int32_t length);
// Null writes a null binder.
binder_status_t AParcel_writeStrongBinder(AParcel *parcel, struct AIBinder *binder);
// -1 writes a null descriptor; otherwise the descriptor is duplicated into the parcel.
binder_status_t AParcel_writeParcelFileDescriptor(AParcel *parcel, int fd);
// The byte array form: a length, then the bytes packed and padded to 4.
binder_status_t AParcel_writeByteArray(AParcel *parcel, const int8_t *bytes, int32_t length);

binder_status_t AParcel_readInt32(const AParcel *parcel, int32_t *value);
binder_status_t AParcel_readUint32(const AParcel *parcel, uint32_t *value);
binder_status_t AParcel_readInt64(const AParcel *parcel, int64_t *value);
binder_status_t AParcel_readUint64(const AParcel *parcel, uint64_t *value);
binder_status_t AParcel_readFloat(const AParcel *parcel, float *value);
binder_status_t AParcel_readDouble(const AParcel *parcel, double *value);
binder_status_t AParcel_readBool(const AParcel *parcel, bool *value);
binder_status_t AParcel_readChar(const AParcel *parcel, char16_t *value);
binder_status_t AParcel_readByte(const AParcel *parcel, int8_t *value);
// A strong reference for the caller, or null.
binder_status_t AParcel_readStrongBinder(const AParcel *parcel, struct AIBinder **binder);
// A duplicate for the caller, or -1 for a null descriptor.
binder_status_t AParcel_readParcelFileDescriptor(const AParcel *parcel, int *fd);

// The status header of a reply: EX_NONE, or the exception with its message
// (and the service-specific code).
binder_status_t AParcel_writeStatusHeader(AParcel *parcel, const AStatus *status);
binder_status_t AParcel_readStatusHeader(const AParcel *parcel, AStatus **status);

#ifdef __cplusplus
}
#endif
