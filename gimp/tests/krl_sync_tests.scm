; An export whose fsync fails, run by run_gimp_tests.sh after krl_lib.scm in a GIMP whose
; plug-in runs with the fault injector preloaded (tests/support/syscall_faults.c): before each
; export the file fault-at says which fsync of the plug-in's process fails. The first fsync is
; the new file's own, before the rename: the export is refused and the target stays. The second
; is the folder's, after the rename: the file is in place and the error says it may not
; survive a crash. The runner checks the files and the injector's log afterwards.

(define (fail-fsync n)
  (let ((port (open-output-file (path "fault-at"))))
    (display n port)
    (close-output-port port)))

(mark "sync failures")
(let ((img (car (file-krl-load RUN-NONINTERACTIVE (path "grid.krl") "grid.krl"))))
  (fail-fsync 1)
  (let ((ok (attempt (lambda () (export img "sync-before.krl")))))
    (say "ERROR fsync of the file: " last-error)
    (check "fsync of the file failing: the export is refused, not exported"
           (and (not ok) (contains? last-error "not exported: cannot flush to the disk: Input/output error"))
           (if ok "the export succeeded" (string-append "the error was: " last-error))))
  (fail-fsync 2)
  (let ((ok (attempt (lambda () (export img "sync-after.krl")))))
    (say "ERROR fsync of the folder: " last-error)
    (check "fsync of the folder failing: the export fails, saying the file may not survive a crash"
           (and (not ok)
                (contains? last-error
                           (string-append (path "sync-after.krl") ": written, but the folder's sync failed "
                                          "(Input/output error): the file may not survive a crash")))
           (if ok "the export succeeded" (string-append "the error was: " last-error))))
  (fail-fsync 0)
  (gimp-image-delete img))

(say "DONE")
(close-output-port results)
