; The Windows setup of Trailvex: a per-user install into %LOCALAPPDATA%\Programs\Trailvex
; without administrator rights, a Start-menu shortcut, the entry of "Installed apps" and an
; uninstaller. scripts/make-windows-setup runs makensis on this file with these defines:
;   STAGE            the folder of the installed program (cmake --install of desktop/windows)
;   OUTFILE          the setup to write
;   BUILD            the build id of the program in STAGE\versions\<BUILD>
;   PUBLISHED        its publication time, YYYY-MM-DDTHH:MM:SSZ
;   DISPLAY_VERSION  the entry's DisplayVersion, "YYYY.MM.DD.HHMM (build)"
;   FILE_VERSION     the same as four numbers, for the setup's own version information
;   PUBLISHER        the entry's Publisher
;   ICON             the setup's and the uninstaller's icon
;   WIZARD_BITMAP    the picture of the welcome and finish pages (164 x 314), the logo
;   HEADER_BITMAP    the picture in the other pages' header (150 x 57), the logo
;   BUILD_LIST       a file of commands that write the build's folder (made from STAGE)
;   REMOVE_LIST      a file of commands that remove what STAGE installs (made from STAGE)
;   SIGN_UNINSTALLER (optional) the command that signs the uninstaller; %1 is its file
;   STEP_HOOK        (optional, tests only) the setup ends itself as a kill would before the
;                    file operation whose number the variable TRAILVEX_SETUP_KILL_AT gives
;
; Command line: /S installs silently and starts nothing unless /RUN is given, except that a
; copy that was running when the setup began is started again (hidden, --background). Over a
; newer installed build the setup asks first; /S then ends with status 3 and changes nothing,
; unless /DOWNGRADE is given. The uninstaller's /S keeps the player's data unless /REMOVEDATA
; is given.
;
; A running copy is asked to quit through its quit event; the setup then takes the app's
; single-instance lock itself and holds it while it changes files, so neither a copy started
; at that moment nor a copy a self-update relaunched can run from half-written files.
;
; The order of the install (system_layout.h): the new build's folder is written whole under a
; temporary name and every file flushed, then renamed to versions\<build>; then the launcher and
; the uninstaller, each written under a temporary name, flushed and renamed over the old one
; in one step; then versions\current, last, in one rename. A kill at any moment leaves a
; launcher, an uninstaller and a `current` that are whole, and a whole program for the
; launcher to start: the old build until `current` is replaced, the new one after.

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
!define MOVEFILE_REPLACE_WRITE_THROUGH 9  ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
!define DOWNGRADE_REFUSED 3
!define EVENT_MODIFY_STATE 2
!define CRED_TYPE_GENERIC 1

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Trailvex"
; An upgrade goes where the last install went (a folder chosen with /D= included).
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
; The version shown: this setup's, and in the uninstaller the one installed now (the app's own
; updates change it), both set in their .onInit.
Var ShownVersion
BrandingText "${APP_NAME} $ShownVersion"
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
; Trailvex's own look: its logo on the welcome and finish pages and in the header of the others.
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${HEADER_BITMAP}"
!define MUI_HEADERIMAGE_UNBITMAP "${HEADER_BITMAP}"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TITLE "Welcome to Trailvex"
!define MUI_WELCOMEPAGE_TEXT "This installs Trailvex ${DISPLAY_VERSION}, the Velkarn guild's companion for your World of Warcraft addons, for you alone: it needs no administrator rights.$\r$\n$\r$\nTrailvex keeps your addons current, signs you in with Discord and lives in the notification area. Your settings and sign-in are kept from any earlier install.$\r$\n$\r$\nChoose Install to go on."
!define MUI_PAGE_CUSTOMFUNCTION_SHOW WelcomeShown
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Trailvex is installed"
!define MUI_FINISHPAGE_TEXT "Trailvex ${DISPLAY_VERSION} is installed. It starts with Windows and lives in the notification area; its page opens when you start it."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Trailvex"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAfterInstall
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "Trailvex $ShownVersion will be removed from this computer. Your game folder, its addons and saved files stay."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Trailvex is removed"
!define MUI_FINISHPAGE_TEXT "Trailvex $ShownVersion has been removed from this computer."
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

Var LockHandle  ; the app's lock while the setup holds it, else 0
Var WasRunning  ; 1 when a copy of the app was running and was asked to quit
Var Installed   ; the installed build's id, from versions\current, else empty
Var InstalledAt ; its publication time, else empty
Var Moved       ; the result of a MoveFileExW call

; ---- The installed build ----
; Drops the line break a line read from a file ends with.
!macro TRIM_LINE var
  ${Do}
    StrCpy $R9 ${var} 1 -1
    ${If} $R9 == "$\r"
    ${OrIf} $R9 == "$\n"
      StrCpy ${var} ${var} -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
!macroend

; versions\current: the build id on its first line, its publication time on the second.
!macro READ_CURRENT prefix
Function ${prefix}ReadCurrent
  StrCpy $Installed ""
  StrCpy $InstalledAt ""
  ClearErrors
  FileOpen $R0 "$INSTDIR\versions\current" r
  ${IfNot} ${Errors}
    FileRead $R0 $Installed
    FileRead $R0 $InstalledAt
    FileClose $R0
  ${EndIf}
  !insertmacro TRIM_LINE $Installed
  !insertmacro TRIM_LINE $InstalledAt
FunctionEnd

; "YYYY.MM.DD.HHMM (build)" of the installed build, as the entry's DisplayVersion says it.
Function ${prefix}InstalledVersion
  StrCpy $R1 $InstalledAt 4 0
  StrCpy $R2 $InstalledAt 2 5
  StrCpy $R3 $InstalledAt 2 8
  StrCpy $R4 $InstalledAt 2 11
  StrCpy $R5 $InstalledAt 2 14
  ${If} $InstalledAt == ""
    StrCpy $R0 "($Installed)"
  ${Else}
    StrCpy $R0 "$R1.$R2.$R3.$R4$R5 ($Installed)"
  ${EndIf}
FunctionEnd
!macroend
!insertmacro READ_CURRENT ""
!insertmacro READ_CURRENT "un."

; ---- Steps a test can cut ----
!ifdef STEP_HOOK
Var StepCount
Var StepKill
; Before each file operation: ends the setup, as a kill would (no clean-up runs), at the step
; TRAILVEX_SETUP_KILL_AT names.
Function Step
  IntOp $StepCount $StepCount + 1
  ReadEnvStr $StepKill TRAILVEX_SETUP_KILL_AT
  ${If} $StepKill == $StepCount
    System::Call 'kernel32::GetCurrentProcess() p .s'
    System::Call 'kernel32::TerminateProcess(p s, i 86)'
  ${EndIf}
FunctionEnd
!macro STEP
  Call Step
!macroend
!else
!macro STEP
!macroend
!endif

; Writes a file's contents through to the disk.
!macro FLUSH path
  !insertmacro STEP
  System::Call 'kernel32::CreateFileW(w "${path}", i 0x40000000, i 7, p 0, i 3, i 0x80, p 0) p .r9'
  ${If} $9 != -1
    System::Call 'kernel32::FlushFileBuffers(p r9)'
    System::Call 'kernel32::CloseHandle(p r9)'
  ${EndIf}
!macroend

; Renames `from` over `to` in one step, the disk written through; a few tries, as a program
; that just ended may hold its file for a moment. Sets the error flag when it did not happen.
!macro REPLACE from to
  !insertmacro STEP
  StrCpy $R7 0
  ${Do}
    System::Call 'kernel32::MoveFileExW(w "${from}", w "${to}", i ${MOVEFILE_REPLACE_WRITE_THROUGH}) i .s'
    Pop $Moved
    ${If} $Moved != 0
      ${Break}
    ${EndIf}
    IntOp $R7 $R7 + 1
    ${If} $R7 >= 40
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  ClearErrors
  ${If} $Moved == 0
    SetErrors
  ${EndIf}
!macroend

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
    ; Only a running app listens for the quit request: the lock alone may be another setup's,
    ; which starts nothing that this one should start again.
    System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${QUIT_EVENT}") p .R4'
    ${If} $R4 != 0
      StrCpy $WasRunning 1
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

!define NEW_BUILD "$INSTDIR\versions\${BUILD}"

Function .onInit
  StrCpy $ShownVersion "${DISPLAY_VERSION}"
  ; An older build over a newer one: asked, and under /S refused unless /DOWNGRADE.
  Call ReadCurrent
  ${If} $InstalledAt != ""
  ${AndIf} $Installed != "${BUILD}"
  ${AndIf} $InstalledAt S> "${PUBLISHED}"
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/DOWNGRADE" $1
    ${If} ${Errors}
      Call InstalledVersion
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "Trailvex $R0 is installed, which is newer than this setup's ${DISPLAY_VERSION}.$\r$\n$\r$\nInstall the older version anyway? Your settings and sign-in are kept either way." \
        /SD IDNO IDYES downgrade
      SetErrorLevel ${DOWNGRADE_REFUSED}
      Quit
      downgrade:
    ${EndIf}
  ${EndIf}
FunctionEnd

; The welcome page's button installs: there is nothing else to choose.
Function WelcomeShown
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:&Install"
FunctionEnd

Section "Trailvex" SecApp
  SetShellVarContext current
  Call QuitRunningCopy
  SetOverwrite on

  ; 1. The new build's folder, whole and flushed, under a temporary name the launcher starts
  ;    only when its program is whole; then under its own name (the same build installed
  ;    again is set aside first, under a name the launcher may still start it by).
  !insertmacro STEP
  CreateDirectory "$INSTDIR\versions"
  !insertmacro STEP
  RMDir /r "${NEW_BUILD}.setup"
  !insertmacro STEP
  CreateDirectory "${NEW_BUILD}.setup"
  !include "${BUILD_LIST}"
  !insertmacro STEP
  RMDir /r "${NEW_BUILD}.replaced"
  ${If} ${FileExists} "${NEW_BUILD}\*.*"
    !insertmacro STEP
    Rename "${NEW_BUILD}" "${NEW_BUILD}.replaced"
  ${EndIf}
  !insertmacro STEP
  ClearErrors
  Rename "${NEW_BUILD}.setup" "${NEW_BUILD}"
  ${If} ${Errors}
    Call ReleaseLock
    SetErrorLevel 1
    Abort "The new program could not be put in place; Trailvex is as it was. Run the setup again."
  ${EndIf}

  ; 2. The launcher and the uninstaller, each renamed over the old one in one step.
  !insertmacro STEP
  File "/oname=$INSTDIR\trailvex.exe.setup" "${STAGE}/trailvex.exe"
  !insertmacro FLUSH "$INSTDIR\trailvex.exe.setup"
  !insertmacro REPLACE "$INSTDIR\trailvex.exe.setup" "$INSTDIR\trailvex.exe"
  ${If} ${Errors}
    Call ReleaseLock
    SetErrorLevel 1
    Abort "Trailvex's launcher could not be replaced (a program still holds it); Trailvex is as it was. Run the setup again."
  ${EndIf}
  !insertmacro STEP
  WriteUninstaller "$INSTDIR\uninstall.exe.setup"
  !insertmacro FLUSH "$INSTDIR\uninstall.exe.setup"
  !insertmacro REPLACE "$INSTDIR\uninstall.exe.setup" "$INSTDIR\uninstall.exe"

  ; 3. versions\current, last: from here on the launcher starts the new build.
  !insertmacro STEP
  FileOpen $0 "$INSTDIR\versions\current.setup" w
  FileWrite $0 "${BUILD}$\n${PUBLISHED}$\n"
  FileClose $0
  !insertmacro FLUSH "$INSTDIR\versions\current.setup"
  !insertmacro REPLACE "$INSTDIR\versions\current.setup" "$INSTDIR\versions\current"
  ${If} ${Errors}
    Call ReleaseLock
    SetErrorLevel 1
    Abort "Trailvex could not switch to the new version; the one installed before still starts. Run the setup again."
  ${EndIf}

  ; What is left over: the build set aside, what a self-update cut short left beside the
  ; program, and the files an earlier layout kept beside the launcher (the page and images now
  ; travel inside the program; the maker's tool is not the players').
  !insertmacro STEP
  RMDir /r "${NEW_BUILD}.replaced"
  Delete "$INSTDIR\trailvex.old.exe"
  Delete "$INSTDIR\trailvex.new.exe"
  Delete "$INSTDIR\trailvex.new.exe.part"
  Delete "$INSTDIR\app\ui.html"
  RMDir "$INSTDIR\app"
  Delete "$INSTDIR\TrailvexLogo-256.png"
  Delete "$INSTDIR\velkarn-crest.png"
  Delete "$INSTDIR\trailvex-publish.exe"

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

Function un.onInit
  Call un.ReadCurrent
  Call un.InstalledVersion
  StrCpy $ShownVersion $R0
  ${If} $Installed == ""
    StrCpy $ShownVersion "${DISPLAY_VERSION}"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.QuitRunningCopy

  !include "${REMOVE_LIST}"
  ; Every build the app's own updates wrote is the app's: the whole versions folder goes.
  RMDir /r "$INSTDIR\versions"
  Delete "$INSTDIR\trailvex.old.exe"
  Delete "$INSTDIR\trailvex.new.exe"
  Delete "$INSTDIR\trailvex.new.exe.part"
  Delete "$INSTDIR\trailvex.exe.setup"
  Delete "$INSTDIR\uninstall.exe.setup"
  ; What an earlier layout kept beside the launcher.
  Delete "$INSTDIR\app\ui.html"
  RMDir "$INSTDIR\app"
  Delete "$INSTDIR\TrailvexLogo-256.png"
  Delete "$INSTDIR\velkarn-crest.png"
  Delete "$INSTDIR\trailvex-publish.exe"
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
