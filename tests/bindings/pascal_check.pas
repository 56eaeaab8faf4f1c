{ Calls through the unit only what touches no port, so it runs anywhere. }
program pascal_check;

uses darozo32;

var
  Image: array[0..3] of SmallInt;
  Words: array[0..3] of LongInt;
  Failures: Integer;
  I: Integer;

procedure Expect(Ok: Boolean; const What: string);
begin
  if not Ok then
  begin
    WriteLn('FAILED: ', What);
    Inc(Failures);
  end;
end;

begin
  Failures := 0;
  Expect(VexaIoVersion = DAROZO32_INTERFACE_VERSION, 'VexaIoVersion');
  { The monotonic clock's frequency is 10^9: both halves and a middle slice
    check that the 16-bit offset and the 32-bit result reach the library intact. }
  Expect(QueryFrequency(0) = 1000000000, 'QueryFrequency(0)');
  Expect(QueryFrequency(4) = 0, 'QueryFrequency(4)');
  Expect(QueryFrequency(1) = 3906250, 'QueryFrequency(1)');
  Expect(QueryFrequency(-1) = -1698037760, 'QueryFrequency(-1)');
  Expect(QueryCounter(0) <> 0, 'QueryCounter(0)');
  { Out of range: no board is selected, so no port is touched. }
  Expect(VexaPortSet(-1) = -1, 'VexaPortSet(-1)');
  for I := 0 to 3 do
  begin
    Image[I] := 1234;
    Words[I] := 56789;
  end;
  VexaMemoryRead16(0, @Image[0], 4);
  VexaMemoryRead(DAROZO32_FORMAT_24BIT, @Words[0], 4);
  VexaReset;
  for I := 0 to 3 do
    Expect((Image[I] = 1234) and (Words[I] = 56789), 'no transfer without a board');
  if Failures = 0 then
    WriteLn('pascal_check: all passed')
  else
    Halt(1);
end.
