// The fourteen exports of the capture-chip library. The first four carry plain C names; the
// other ten are C++ functions, so on Windows their exported names encode these signatures.
// Every export works on the one process-wide driver interface; an application calls them from
// one thread at a time. Without that interface each returns false (the void ones do nothing).
#pragma once

extern "C" {
// Finds the capture chip and opens its driver; true when the device is open afterwards.
bool TOLU_OpenDriver(void);
// Closes the device; nonzero when a device was open and closing it succeeded.
int TOLU_CloseDriver(void);
// Writes one chip register; true when the driver accepted it.
bool TOLU_WriteByte(unsigned char address, unsigned char value);
// Reads one chip register into *value; true when the driver delivered it.
bool TOLU_ReadByte(unsigned char address, unsigned char* value);
}

// Reads 1 MiB of chip RAM and locates the image in it; true when all four chunks arrived and
// an image marker was found.
bool TOLU_GrabRAM(void);
// True when the driver still accepts requests on the open device.
bool TOLU_IsDeviceConnected(void);
// Reads up to 4000 bytes of audio into buffer (caller-owned, at least 4000 bytes).
bool TOLU_ReadAudioData(unsigned char selector, unsigned char* buffer);
// As TOLU_ReadByte, on the chip's first and second register pages.
bool TOLU_ReadByte_P1(unsigned char address, unsigned char* value);
bool TOLU_ReadByte_P2(unsigned char address, unsigned char* value);
// Takes a snapshot and, when the chip accepted it, does what TOLU_GrabRAM does.
bool TOLU_Snap(void);
// Switch the chip's PC-camera mode; the driver's answer is not reported.
void TOLU_StartPcCameraMode(void);
void TOLU_StopPcCameraMode(void);
// Asks the chip to reload its video-processing registers.
bool TOLU_UpdateVideoProcessRegisters(void);
// Writes the last located image as a JPEG file; false when there is none or it is not usable.
bool TOLU_WriteJPEG(char* fileName);
