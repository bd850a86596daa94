@rem Settings of the vesktx test kit (run-tests.cmd reads this file). Edit, then run
@rem run-tests.cmd again.
@rem
@rem A null-modem pair: two COM ports joined by com0com (or two USB adapters and a null-modem
@rem cable), as "COMa,COMb". With it the serial tests run, and vesktx.exe polls ctrlsim.exe
@rem across the pair. Empty: those are skipped.
set "VESKTX_TEST_COM_PAIR="
@rem
@rem The station code of the kit's station and of the installer check, and two free UDP
@rem ports on 127.0.0.1: the station's own and the one the kit receives its datagrams on.
set "KIT_STATION=9001"
set "KIT_UDP_PORT_STATION=47930"
set "KIT_UDP_PORT=47931"
@rem
@rem The installer check runs only in an administrator console ("Run as administrator")
@rem and only on a PC without vesktx installed. KIT_ELEVATED=1 skips the administrator
@rem test for consoles where it misjudges.
set "KIT_ELEVATED="
