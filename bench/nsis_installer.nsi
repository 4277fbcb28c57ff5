; The NSIS contender: the same files, stored without compression, written
; silently into a fresh folder under $TEMP, then the same setup program run.
; makensis -DPAYLOAD=DIR -DOUT=FILE nsis_installer.nsi
Unicode true
SetCompress off
SilentInstall silent
RequestExecutionLevel user
OutFile "${OUT}"
Name "exestub benchmark"

Function .onInit
  GetTempFileName $0  ; a fresh name, as the stub's tick count gives it
  Delete $0
  StrCpy $INSTDIR $0
FunctionEnd

Section
  SetOutPath $INSTDIR
  File /r "${PAYLOAD}\*"
  ExecWait '"$INSTDIR\PembloUpdaterSetup.exe" -install -silent' $1
SectionEnd
