#pragma once

#include <stdint.h>

// The interface of libvornikaes.so, the AES module that the tool loads at run time and looks
// its one routine up in by name.

#define VORNIKAES_ENCRYPT_BLOCK_NAME "VornikAesEncryptBlock"

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the 16-byte `block` by its AES-128 encryption under the 16-byte `key`. When the
// cipher cannot run (no memory) the block is left as it is.
__attribute__((visibility("default"))) void VornikAesEncryptBlock(uint8_t* block,
                                                                  const uint8_t* key);

#ifdef __cplusplus
}
#endif
