Attribute VB_Name = "Darozo32"
' darozo32.dll for Visual Basic 6 and 32-bit VBA.
'
' Widths follow darozo32.h exactly: a 16-bit argument or result is an
' Integer, a 32-bit one a Long. Integer is signed, so ports from &H8000 up
' are passed as negative numbers or written in hex (&HFFFF). Buffers are
' passed by reference: give the first element of an array, for example
'     Dim Image(255) As Integer
'     VexaPortSet &H300
'     VexaMemoryRead16 &H100, Image(0), 256
' The host process must already hold the right to do port I/O.
Option Explicit

Public Const DAROZO32_INTERFACE_VERSION As Integer = 3
Public Const DAROZO32_FORMAT_24BIT As Integer = &H4000

Declare Function VexaIoVersion Lib "darozo32.dll" () As Integer
Declare Function VexaInpb Lib "darozo32.dll" (ByVal Port As Integer) As Integer
Declare Function VexaInpw Lib "darozo32.dll" (ByVal Port As Integer) As Integer
Declare Function VexaOutpb Lib "darozo32.dll" (ByVal Port As Integer, ByVal Value As Long) As Long
Declare Function VexaOutpw Lib "darozo32.dll" (ByVal Port As Integer, ByVal Value As Integer) As Integer
Declare Function VexaPortSet Lib "darozo32.dll" (ByVal Base As Integer) As Integer
Declare Sub VexaMemoryRead Lib "darozo32.dll" (ByVal Address As Integer, Buffer As Long, ByVal Count As Integer)
Declare Sub VexaMemoryWrite Lib "darozo32.dll" (ByVal Address As Integer, Buffer As Long, ByVal Count As Integer)
Declare Sub VexaReset Lib "darozo32.dll" ()
Declare Sub VexaMemoryRead16 Lib "darozo32.dll" (ByVal Address As Integer, Buffer As Integer, ByVal Count As Integer)
Declare Sub VexaMemoryWrite16 Lib "darozo32.dll" (ByVal Address As Integer, Buffer As Integer, ByVal Count As Integer)
Declare Function QueryCounter Lib "darozo32.dll" (ByVal Offset As Integer) As Long
Declare Function QueryFrequency Lib "darozo32.dll" (ByVal Offset As Integer) As Long
