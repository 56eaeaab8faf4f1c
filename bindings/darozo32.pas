{ darozo32 for Delphi and Free Pascal.

  Windows: darozo32.dll, stdcall. Linux: libdarozo32.so, cdecl.
  Widths follow darozo32.h exactly: int16_t is SmallInt, uint16_t (a port)
  is Word, int32_t is LongInt. Buffers are pointers to the first element:
      var Image: array[0..255] of SmallInt;
      VexaPortSet($300);
      VexaMemoryRead16($100, @Image[0], 256);
  The host process must already hold the right to do port I/O. }
unit darozo32;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

const
  DAROZO32_INTERFACE_VERSION = 3;
  { Bit 14 of a board address: move 24-bit words instead of 16-bit ones. }
  DAROZO32_FORMAT_24BIT = $4000;
{$IFDEF MSWINDOWS}
  DAROZO32_LIBRARY = 'darozo32.dll';
{$ELSE}
  DAROZO32_LIBRARY = 'darozo32';
{$ENDIF}


function VexaIoVersion: SmallInt;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaIoVersion';
function VexaInpb(Port: Word): SmallInt;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaInpb';
function VexaInpw(Port: Word): SmallInt;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaInpw';
function VexaOutpb(Port: Word; Value: LongInt): LongInt;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaOutpb';
function VexaOutpw(Port: Word; Value: SmallInt): SmallInt;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaOutpw';
function VexaPortSet(Base: SmallInt): SmallInt;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaPortSet';
procedure VexaReset;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaReset';
procedure VexaMemoryRead(Address: SmallInt; Buffer: PLongInt; Count: SmallInt);
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaMemoryRead';
procedure VexaMemoryWrite(Address: SmallInt; Buffer: PLongInt; Count: SmallInt);
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaMemoryWrite';
procedure VexaMemoryRead16(Address: SmallInt; Buffer: PSmallInt; Count: SmallInt);
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaMemoryRead16';
procedure VexaMemoryWrite16(Address: SmallInt; Buffer: PSmallInt; Count: SmallInt);
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'VexaMemoryWrite16';
function QueryCounter(Offset: SmallInt): LongInt;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'QueryCounter';
function QueryFrequency(Offset: SmallInt): LongInt;
  {$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF} external DAROZO32_LIBRARY name 'QueryFrequency';

implementation

end.
