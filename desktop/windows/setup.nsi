; The Windows setup of Trailvex: a per-user install into %LOCALAPPDATA%\Programs\Trailvex
; without administrator rights, a Start-menu shortcut, the entry of "Installed apps" and an
; uninstaller. scripts/make-windows-setup runs makensis on this file with these defines:
;   STAGE            the folder of the installed program (cmake --install of desktop/windows)
;   OUTFILE          the setup to write
;   DISPLAY_VERSION  the entry's DisplayVersion, "YYYY.MM.DD.HHMM (build)"
;   FILE_VERSION     the same as four numbers, for the setup's own version information
;   PUBLISHER        the entry's Publisher
;   ICON             the setup's and the uninstaller's icon
;   REMOVE_LIST      a file of commands that remove what STAGE installs (made from STAGE)
;   SIGN_UNINSTALLER (optional) the command that signs the uninstaller; %1 is its file
;
; Command line: /S installs silently and starts nothing unless /RUN is given, except that a
; copy that was running when the setup began is started again (hidden, --background). The
; uninstaller's /S keeps the player's data unless /REMOVEDATA is given.
;
; A running copy is asked to quit through its quit event; the setup then takes the app's
; single-instance lock itself and holds it while it changes files, so neither a copy started
; at that moment nor a copy a self-update relaunched can run from half-written files.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
!ifdef SIGN_UNINSTALLER
  !uninstfinalize '${SIGN_UNINSTALLER}'
!endif

!define APP_NAME "Trailvex"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Trailvex"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_NAME "TolvaneCoachCompanion"
!define LOCK_NAME "TolvaneCoachCompanion"
!define QUIT_EVENT "TolvaneCoachCompanion.Quit"
!define SESSION_TARGET "TolvaneCoachCompanion/session"
!define DATA_FOLDER "TolvaneCoach"
!define ERROR_ALREADY_EXISTS 183
!define EVENT_MODIFY_STATE 2
!define CRED_TYPE_GENERIC 1

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Trailvex"
; An upgrade goes where the last install went (a folder chosen with /D= included).
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${DISPLAY_VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey /LANG=1033 "ProductVersion" "${DISPLAY_VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${DISPLAY_VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Trailvex"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAfterInstall
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var LockHandle  ; the app's lock while the setup holds it, else 0
Var WasRunning  ; 1 when a running copy was asked to quit

; ---- The running copy ----
; Asks a running copy to quit and takes the lock once it is free: every quarter of a second,
; for up to 30 s, then the player is asked to quit it by hand (Retry) or to stop (Cancel; the
; default under /S, which then ends with status 2 and changes nothing).
!macro QUIT_RUNNING_COPY prefix
Function ${prefix}QuitRunningCopy
  StrCpy $LockHandle 0
  StrCpy $WasRunning 0
  again:
  StrCpy $R1 0
  try:
    System::Call 'kernel32::SetLastError(i 0)'
    System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${LOCK_NAME}") p .R2 ?e'
    Pop $R3
    ${If} $R3 != ${ERROR_ALREADY_EXISTS}
      ; Free (or no lock can be made at all, which the app also takes as free).
      StrCpy $LockHandle $R2
      Call ${prefix}WaitForLauncher
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p R2)'
    StrCpy $WasRunning 1
    System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${QUIT_EVENT}") p .R4'
    ${If} $R4 != 0
      System::Call 'kernel32::SetEvent(p R4)'
      System::Call 'kernel32::CloseHandle(p R4)'
    ${EndIf}
    Sleep 250
    IntOp $R1 $R1 + 1
    IntCmp $R1 120 0 try 0
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
    "Trailvex is still running and did not quit when asked.$\r$\n$\r$\nQuit it from its icon in the notification area (right-click it, then Quit), then choose Retry." \
    /SD IDCANCEL IDRETRY again
  SetErrorLevel 2
  Abort "Trailvex is still running; nothing was changed. Quit it, then run this again."
FunctionEnd

; The launcher waits for the app it started and ends right after it; its file can be replaced
; once it has ended (a running program's file cannot be opened for writing). Up to 10 s.
Function ${prefix}WaitForLauncher
  StrCpy $R6 0
  ${DoWhile} $R6 < 40
    ${IfNot} ${FileExists} "$INSTDIR\trailvex.exe"
      Return
    ${EndIf}
    ClearErrors
    FileOpen $R5 "$INSTDIR\trailvex.exe" a
    ${IfNot} ${Errors}
      FileClose $R5
      Return
    ${EndIf}
    Sleep 250
    IntOp $R6 $R6 + 1
  ${Loop}
FunctionEnd

Function ${prefix}ReleaseLock
  ${If} $LockHandle != 0
    System::Call 'kernel32::CloseHandle(p $LockHandle)'
    StrCpy $LockHandle 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro QUIT_RUNNING_COPY ""
!insertmacro QUIT_RUNNING_COPY "un."

; ---- Install ----

Section "Trailvex" SecApp
  SetShellVarContext current
  Call QuitRunningCopy
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File /r "${STAGE}/*"
  ; What a self-update cut short left beside the program: the files just written replace it.
  Delete "$INSTDIR\trailvex.old.exe"
  Delete "$INSTDIR\trailvex.new.exe"
  Delete "$INSTDIR\trailvex.new.exe.part"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Trailvex.lnk" "$INSTDIR\trailvex.exe" "" "$INSTDIR\trailvex.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${DISPLAY_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\trailvex.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; Start at login stays as the player set it; when it is on, it now names this program.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_NAME}"
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_NAME}" '"$INSTDIR\trailvex.exe" --background'
  ${EndIf}

  Call ReleaseLock
  ${If} ${Silent}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/RUN" $1
    ${IfNot} ${Errors}
      Exec '"$INSTDIR\trailvex.exe"'
    ${ElseIf} $WasRunning == 1
      Exec '"$INSTDIR\trailvex.exe" --background'
    ${EndIf}
  ${EndIf}
SectionEnd

; The finish page's "Start Trailvex" (ticked): the first start shows the page.
Function StartAfterInstall
  Exec '"$INSTDIR\trailvex.exe"'
FunctionEnd

; ---- Uninstall ----

Section "Uninstall"
  SetShellVarContext current
  Call un.QuitRunningCopy

  !include "${REMOVE_LIST}"
  ; Every build the app's own updates wrote is the app's: the whole versions folder goes.
  RMDir /r "$INSTDIR\versions"
  Delete "$INSTDIR\trailvex.old.exe"
  Delete "$INSTDIR\trailvex.new.exe"
  Delete "$INSTDIR\trailvex.new.exe.part"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when nothing else is left: a folder the player chose may hold files of their own.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\Trailvex.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The player's data: settings, the catalog and upload state, the backups of saved files,
  ; and the stored sign-in. Asked (No by default); under /S kept unless /REMOVEDATA is given.
  ; The game folder, its addons and saved files are never touched.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also remove your Trailvex settings, the backups of your saved game files and your sign-in on this computer?$\r$\n$\r$\nChoose No to keep them for a later install. Your addons and game files stay either way." \
      /SD IDNO IDYES remove_data
    Goto data_done
  ${EndIf}
  remove_data:
  ; The app's own rule: %LOCALAPPDATA%\TolvaneCoach, else TolvaneCoach in the home folder.
  ReadEnvStr $0 LOCALAPPDATA
  ${If} $0 == ""
    ReadEnvStr $0 USERPROFILE
  ${EndIf}
  ${If} $0 != ""
    RMDir /r "$0\${DATA_FOLDER}"
  ${EndIf}
  System::Call 'advapi32::CredDeleteW(w "${SESSION_TARGET}", i ${CRED_TYPE_GENERIC}, i 0) i'
  data_done:

  Call un.ReleaseLock
SectionEnd
