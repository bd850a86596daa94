@echo off
rem vesktx @VERSION@ test kit for a Windows 10 or 11 PC, without toolchain or internet.
rem Runs every test program in tests\; with a null-modem pair named in settings.cmd also
rem the serial tests and vesktx.exe against ctrlsim.exe (its datagrams received on
rem 127.0.0.1); in an administrator console also installs, upgrades and removes the
rem installer. Writes report.txt beside this file: every case passed, failed or skipped
rem with its reason (a skip is never a pass), the Windows version and the time.
rem Exit status 0 when no case failed.
setlocal EnableExtensions DisableDelayedExpansion
cd /d "%~dp0"
set "KIT=%CD%"
set "REPORT=%KIT%\report.txt"
set "WORK=%KIT%\work"
set "ALL=%KIT%\work\all.cases"
set "VESKTX_KIT_REPORT="
set "VESKTX_KIT_UDP_PORT="
if exist "%KIT%\settings.cmd" call "%KIT%\settings.cmd"
if exist "%WORK%" rd /s /q "%WORK%"
md "%WORK%"
type nul > "%ALL%"

> "%REPORT%" echo vesktx test kit @VERSION@
>>"%REPORT%" echo computer: %COMPUTERNAME%
for /f "delims=" %%V in ('ver') do >>"%REPORT%" echo windows: %%V
for /f "tokens=2,*" %%A in ('reg query "HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion" /v ProductName 2^>nul') do if "%%A"=="REG_SZ" >>"%REPORT%" echo product: %%B
for /f "tokens=2,*" %%A in ('reg query "HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion" /v DisplayVersion 2^>nul') do if "%%A"=="REG_SZ" >>"%REPORT%" echo release: %%B
>>"%REPORT%" echo started: %DATE% %TIME%
>>"%REPORT%" echo null-modem pair: %VESKTX_TEST_COM_PAIR%
echo vesktx test kit: running the test programs, this takes a few minutes ...

>>"%REPORT%" echo.
>>"%REPORT%" echo == test programs
rem (Relative: Wine's cmd finds no files for a quoted pattern.)
for %%T in (tests\*.exe) do (
  if /i not "%%~nT"=="test_kit_station_windows_test" call :program "%%~fT" "%%~nT"
)

>>"%REPORT%" echo.
>>"%REPORT%" echo == vesktx.exe against ctrlsim.exe over the null-modem pair
call :station

>>"%REPORT%" echo.
>>"%REPORT%" echo == the installer: install, refusals, repair, upgrade, removal
call :installer

call :count "%ALL%"
>>"%REPORT%" echo.
>>"%REPORT%" echo == %N_passed% passed, %N_failed% failed, %N_skipped% skipped (a skipped case is not a pass)
>>"%REPORT%" echo finished: %DATE% %TIME%
type "%REPORT%"
echo.
echo The report: %REPORT%
if not "%N_failed%"=="0" exit /b 1
exit /b 0

rem --- one test program: its cases into the report ------------------------------------
:program
set "VESKTX_KIT_REPORT=%WORK%\%~2.cases"
type nul > "%WORK%\%~2.cases"
"%~1" > "%WORK%\%~2.log" 2>&1
set "RC=%ERRORLEVEL%"
set "VESKTX_KIT_REPORT="
if "%RC%"=="0" goto :program_report
call :count "%WORK%\%~2.cases"
if "%N_failed%"=="0" >>"%WORK%\%~2.cases" echo failed %~2: the program ended with status %RC% without naming a failed case, see work\%~2.log
:program_report
>>"%REPORT%" echo -- %~2 (exit status %RC%)
type "%WORK%\%~2.cases" >> "%REPORT%"
type "%WORK%\%~2.cases" >> "%ALL%"
exit /b 0

rem --- N_passed, N_failed, N_skipped: the lines of a cases file by their first word -----
rem (No findstr or find /c: Wine's cmd has neither.)
:count
set /a N_passed=0, N_failed=0, N_skipped=0
for /f "usebackq tokens=1" %%V in ("%~1") do set /a N_%%V+=1
exit /b 0

rem --- a case by the exit status of the command before: 0 passes (verdict_not: fails) ---
rem (No && or ||: Wine's cmd runs both branches.)
:verdict
if errorlevel 1 (call :case "failed Installer.%~1: %~2") else (call :case "passed Installer.%~1")
exit /b 0
:verdict_not
if errorlevel 1 (call :case "passed Installer.%~1") else (call :case "failed Installer.%~1: %~2")
exit /b 0

rem --- one case of this script ---------------------------------------------------------
:case
>>"%REPORT%" echo %~1
>>"%ALL%" echo %~1
exit /b 0

rem --- the station against the simulator ----------------------------------------------
:station
set "STATION_TEST=%KIT%\tests\test_kit_station_windows_test.exe"
rem Without a pair the test program says itself why it skips. (No blocks around the kit's
rem path below: a folder name with a parenthesis would end them.)
if not "%VESKTX_TEST_COM_PAIR%"=="" goto :station_pair
call :program "%STATION_TEST%" test_kit_station_windows_test
exit /b 0
:station_pair
for /f "tokens=1,2 delims=," %%A in ("%VESKTX_TEST_COM_PAIR%") do (
  set "COM_A=%%A"
  set "COM_B=%%B"
)
md "%WORK%\st"
copy /y "%KIT%\vesktx.exe" "%WORK%\st\vesktx-%KIT_STATION%.exe" > nul
call :station_ini "%WORK%\st\vesktx-%KIT_STATION%.exe.ini"
start "ctrlsim" /b "%KIT%\ctrlsim.exe" --device %COM_B% --units 1 --reg 1:0=77 > "%WORK%\ctrlsim.log" 2>&1
start "station" /b "%WORK%\st\vesktx-%KIT_STATION%.exe" > "%WORK%\station.out" 2> "%WORK%\station.log"
set "VESKTX_KIT_UDP_PORT=%KIT_UDP_PORT%"
call :program "%STATION_TEST%" test_kit_station_windows_test
set "VESKTX_KIT_UDP_PORT="
taskkill /f /im vesktx-%KIT_STATION%.exe > nul 2>&1
taskkill /f /im ctrlsim.exe > nul 2>&1
exit /b 0

rem The station's configuration: one unit on the pair's first port; no Redis on this PC
rem (the station reports that and keeps polling), its datagrams to the kit.
:station_ini
rem (Line by line: Wine's cmd does not redirect a block.)
> "%~1" echo com=%COM_A%
>>"%~1" echo timeout=1000
>>"%~1" echo jzs=1
>>"%~1" echo jzkg=1,1
>>"%~1" echo jzpl=0,5000
>>"%~1" echo redis=redis://127.0.0.1:1
>>"%~1" echo udp-port=%KIT_UDP_PORT_STATION%
>>"%~1" echo udp-addrs=127.0.0.1:%KIT_UDP_PORT%
>>"%~1" echo [modbus_rtu_read]
>>"%~1" echo r1 = 010300000002C40B=3-:h,2U:t1,2I:t2
exit /b 0

rem --- the installer --------------------------------------------------------------------
:installer
set "MSI=%KIT%\vesktx-@VERSION@-windows-x64.msi"
set "NEWER=%KIT%\vesktx-@NEXT_VERSION@-windows-x64.msi"
set "ST=%ProgramData%\vesktx\vesktx-%KIT_STATION%.exe"
set "PROGRAMS=%ProgramFiles%\vesktx"
rem (Plain jumps: Wine's cmd runs a block after && or || regardless.)
if "%KIT_ELEVATED%"=="1" goto :installer_elevated
net session > nul 2>&1
if not errorlevel 1 goto :installer_elevated
call :case "skipped Installer.All: not run as administrator (right-click run-tests.cmd, Run as administrator)"
exit /b 0
:installer_elevated
reg query "HKLM\Software\vesktx" /v Station > nul 2>&1
if errorlevel 1 goto :installer_run
call :case "skipped Installer.All: vesktx is installed on this PC already; the check would replace it"
exit /b 0
:installer_run
if "%COM_A%"=="" set "COM_A=COM1"
call :station_ini "%WORK%\prepared.ini"
>>"%WORK%\prepared.ini" echo ; prepared by the vesktx test kit

msiexec /i "%MSI%" /qn STATION="bad/code" /l*v "%WORK%\msi-bad-station.log"
call :expect_refusal %ERRORLEVEL% BadStation msi-bad-station.log
msiexec /i "%MSI%" /qn STATION=%KIT_STATION% CONFIG="%WORK%\missing.ini" /l*v "%WORK%\msi-no-config.log"
call :expect_refusal %ERRORLEVEL% MissingConfig msi-no-config.log

msiexec /i "%MSI%" /qn STATION=%KIT_STATION% CONFIG="%WORK%\prepared.ini" /l*v "%WORK%\msi-install.log"
if errorlevel 1 (
  call :case "failed Installer.Install: msiexec exit status %ERRORLEVEL%, see work\msi-install.log"
  exit /b 0
)
call :case "passed Installer.Install"
call :expect_file "%PROGRAMS%\vesktx-service.exe" Install.Programs
call :expect_file "%ST%" Install.StationProgram
rem (Marker lines, not fc: Wine's fc finds no difference ever.)
find "; prepared by the vesktx test kit" "%ST%.ini" > nul
call :verdict Install.ConfigurationCopied "%ST%.ini is not the prepared one"
call :expect_service Install

rem A repair keeps the station's .ini whatever CONFIG says (CONFIG is for a first
rem installation only).
> "%WORK%\other.ini" echo ; another configuration
msiexec /i "%MSI%" /qn REINSTALL=ALL REINSTALLMODE=omus CONFIG="%WORK%\other.ini" /l*v "%WORK%\msi-repair.log"
if errorlevel 1 (
  call :case "failed Installer.Repair: msiexec exit status %ERRORLEVEL%, see work\msi-repair.log"
) else (
  call :case "passed Installer.Repair"
)
find "; prepared by the vesktx test kit" "%ST%.ini" > nul
call :verdict Repair.ConfigurationKept "CONFIG of a repair replaced %ST%.ini"
call :expect_service Repair
>>"%ST%.ini" echo ; edited on the station by the vesktx test kit

msiexec /i "%NEWER%" /qn /l*v "%WORK%\msi-upgrade.log"
if errorlevel 1 (
  call :case "failed Installer.Upgrade: msiexec exit status %ERRORLEVEL%, see work\msi-upgrade.log"
) else (
  call :case "passed Installer.Upgrade"
)
find "; edited on the station by the vesktx test kit" "%ST%.ini" > nul
call :verdict Upgrade.ConfigurationKept "%ST%.ini lost its edit"
call :expect_service Upgrade

msiexec /x "%NEWER%" /qn /l*v "%WORK%\msi-remove.log"
if errorlevel 1 (
  call :case "failed Installer.Remove: msiexec exit status %ERRORLEVEL%, see work\msi-remove.log"
) else (
  call :case "passed Installer.Remove"
)
sc query vesktx-%KIT_STATION% > nul 2>&1
call :verdict_not Remove.ServiceGone "vesktx-%KIT_STATION% is still registered"
if exist "%PROGRAMS%\vesktx-service.exe" (call :case "failed Installer.Remove.ProgramsGone: %PROGRAMS% still holds them") else (call :case "passed Installer.Remove.ProgramsGone")
if exist "%ST%" (call :case "failed Installer.Remove.StationProgramGone: %ST% is still there") else (call :case "passed Installer.Remove.StationProgramGone")
find "; edited on the station by the vesktx test kit" "%ST%.ini" > nul
call :verdict Remove.ConfigurationKept "%ST%.ini is gone or lost its edit"
exit /b 0

:expect_refusal
if "%~1"=="1603" (
  if exist "%PROGRAMS%\vesktx-service.exe" (
    call :case "failed Installer.Refuses%~2: exit status 1603 but %PROGRAMS% was left behind"
  ) else (
    call :case "passed Installer.Refuses%~2"
  )
) else (
  call :case "failed Installer.Refuses%~2: msiexec exit status %~1, not 1603, see work\%~3"
)
exit /b 0

:expect_file
if exist "%~1" (call :case "passed Installer.%~2") else (call :case "failed Installer.%~2: %~1 is missing")
exit /b 0

:expect_service
sc query vesktx-%KIT_STATION% > nul 2>&1
call :verdict %~1.ServiceRegistered "no service vesktx-%KIT_STATION%"
sc query vesktx-%KIT_STATION% | find "RUNNING" > nul
call :verdict %~1.ServiceRuns "vesktx-%KIT_STATION% does not run; see %ProgramData%\vesktx\logs"
exit /b 0
