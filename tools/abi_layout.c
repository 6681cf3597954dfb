/*
 * abi_layout.c - prints the size and alignment of every record of the plugin
 * interface and the offset and size of each of its fields, one line each.
 * The output for armhf and for x86_64 is kept in abi/ and compared by the
 * tests, so that no change to the layout goes unnoticed. Regenerate with
 *   abi_layout > abi/layout-$(arch).txt   (under qemu-arm for armhf)
 * Built from the header alone, as C.
 */
#include "plugin_abi.h"

#include <stddef.h>
#include <stdio.h>

/* #r prints the type's name as written in the call. The casts are there because size_t differs in
   width between armhf and x86_64, while %u expects an unsigned int. */
#define RECORD(r) printf("%s size %u align %u\n", #r, (unsigned)sizeof(r), (unsigned)_Alignof(r))
/* sizeof does not evaluate its operand, so the null pointer is not dereferenced and no object is
   needed. A gap between one field's end and the next offset is padding: offset 4 size 2 followed
   by offset 8 shows two bytes of it. */
#define FIELD(r, f) printf("%s.%s offset %u size %u\n", #r, #f, (unsigned)offsetof(r, f), (unsigned)sizeof(((r *)0)->f))

/* The order of these calls is the order of the output, so moving a line changes the text even when
   the layout stays the same. A field added to the header needs its own FIELD line here; without it
   only the record's size or the shifted offsets of later fields can show it. */
int main(void)
{
    RECORD(_EventParmsIn);
    FIELD(_EventParmsIn, size);
    FIELD(_EventParmsIn, version);
    FIELD(_EventParmsIn, payloadLength);
    FIELD(_EventParmsIn, payload);
    FIELD(_EventParmsIn, sourceId);
    FIELD(_EventParmsIn, requestId);
    FIELD(_EventParmsIn, eventClass);
    FIELD(_EventParmsIn, eventType);
    /* Reserved fields are listed like the others, so a change in their size shows even where
       padding absorbs it and no later offset moves. */
    FIELD(_EventParmsIn, reserved1);
    FIELD(_EventParmsIn, level);
    FIELD(_EventParmsIn, reserved2);
    FIELD(_EventParmsIn, streamStart);
    FIELD(_EventParmsIn, reserved3);
    RECORD(_EventParmsOut);
    FIELD(_EventParmsOut, size);
    FIELD(_EventParmsOut, version);
    FIELD(_EventParmsOut, result);
    RECORD(_LoadParmsIn);
    FIELD(_LoadParmsIn, size);
    FIELD(_LoadParmsIn, version);
    FIELD(_LoadParmsIn, coreHandle);
    FIELD(_LoadParmsIn, eventCallback);
    RECORD(_LoadParmsOut);
    FIELD(_LoadParmsOut, size);
    FIELD(_LoadParmsOut, version);
    FIELD(_LoadParmsOut, pluginId);
    FIELD(_LoadParmsOut, eventMasks);
    FIELD(_LoadParmsOut, reserved1);
    FIELD(_LoadParmsOut, provideWorker);
    FIELD(_LoadParmsOut, reserved2);
    FIELD(_LoadParmsOut, asyncReader);
    FIELD(_LoadParmsOut, writeEvents);
    FIELD(_LoadParmsOut, reserved3);
    FIELD(_LoadParmsOut, error);
    RECORD(_UnloadParmsIn);
    FIELD(_UnloadParmsIn, size);
    FIELD(_UnloadParmsIn, version);
    RECORD(_UnloadParmsOut);
    FIELD(_UnloadParmsOut, size);
    FIELD(_UnloadParmsOut, version);
    FIELD(_UnloadParmsOut, error);
    RECORD(_OpenParmsIn);
    FIELD(_OpenParmsIn, size);
    FIELD(_OpenParmsIn, version);
    FIELD(_OpenParmsIn, reserved);
    RECORD(_OpenParmsOut);
    FIELD(_OpenParmsOut, size);
    FIELD(_OpenParmsOut, version);
    FIELD(_OpenParmsOut, reserved);
    RECORD(_CloseParmsIn);
    FIELD(_CloseParmsIn, size);
    FIELD(_CloseParmsIn, version);
    FIELD(_CloseParmsIn, reserved);
    RECORD(_CloseParmsOut);
    FIELD(_CloseParmsOut, size);
    FIELD(_CloseParmsOut, version);
    FIELD(_CloseParmsOut, error);
    /* The first five fields listed here, up to reserved2, have the same names and order as those
       of _WriteParmsIn; after them the two records part. */
    RECORD(_ReadParmsIn);
    FIELD(_ReadParmsIn, size);
    FIELD(_ReadParmsIn, version);
    FIELD(_ReadParmsIn, reserved1);
    FIELD(_ReadParmsIn, isRead);
    FIELD(_ReadParmsIn, reserved2);
    FIELD(_ReadParmsIn, dataLength);
    FIELD(_ReadParmsIn, data);
    FIELD(_ReadParmsIn, requestId);
    RECORD(_ReadParmsOut);
    FIELD(_ReadParmsOut, size);
    FIELD(_ReadParmsOut, version);
    FIELD(_ReadParmsOut, reserved);
    RECORD(_WriteParmsIn);
    FIELD(_WriteParmsIn, size);
    FIELD(_WriteParmsIn, version);
    FIELD(_WriteParmsIn, reserved1);
    FIELD(_WriteParmsIn, isRead);
    FIELD(_WriteParmsIn, reserved2);
    /* From here the names repeat those of _EventParmsIn from payloadLength on, in the same order.
       Just the reserved fields are numbered differently: reserved1, reserved2 and reserved3 there
       are reserved3, reserved4 and reserved5 here. */
    FIELD(_WriteParmsIn, payloadLength);
    FIELD(_WriteParmsIn, payload);
    FIELD(_WriteParmsIn, sourceId);
    FIELD(_WriteParmsIn, requestId);
    FIELD(_WriteParmsIn, eventClass);
    FIELD(_WriteParmsIn, eventType);
    FIELD(_WriteParmsIn, reserved3);
    FIELD(_WriteParmsIn, level);
    FIELD(_WriteParmsIn, reserved4);
    FIELD(_WriteParmsIn, streamStart);
    FIELD(_WriteParmsIn, reserved5);
    RECORD(_WriteParmsOut);
    FIELD(_WriteParmsOut, size);
    FIELD(_WriteParmsOut, version);
    FIELD(_WriteParmsOut, reserved);
    FIELD(_WriteParmsOut, error);
    FIELD(_WriteParmsOut, retain);
    RECORD(_IoctlParmsIn);
    FIELD(_IoctlParmsIn, size);
    FIELD(_IoctlParmsIn, version);
    FIELD(_IoctlParmsIn, code);
    FIELD(_IoctlParmsIn, dataSize);
    FIELD(_IoctlParmsIn, dataVersion);
    FIELD(_IoctlParmsIn, dataLength);
    FIELD(_IoctlParmsIn, data);
    RECORD(_IoctlParmsOut);
    FIELD(_IoctlParmsOut, size);
    FIELD(_IoctlParmsOut, version);
    FIELD(_IoctlParmsOut, code);
    FIELD(_IoctlParmsOut, error);
    FIELD(_IoctlParmsOut, retain);
    FIELD(_IoctlParmsOut, replySize);
    FIELD(_IoctlParmsOut, replyVersion);
    return 0;
}
