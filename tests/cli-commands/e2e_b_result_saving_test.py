"""Saving a job result end to end: --output onto paths that are not regular
files, a folder without hard links and without the no-replace rename,
signals while saving, a very long proposed name, and the printed path."""
import os
import signal
import socket
import stat

from commands_common import CommandTestCase, main

SRT = b"1\n00:00:01,000 --> 00:00:02,000\nHello\n"
NOT_A_FILE = ("Could not write %s. It is %s; kyo-cli saves a result only into a regular file, a FIFO or a character "
              "device.\n")


class ResultSavingTest(CommandTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def serve(self, body=SRT, name="Movie.en.srt"):
        self.api(result_body=body, result_headers={"Content-Disposition": 'attachment; filename="%s"' % name})
        self.api_server.jobs["J"] = {"polls": 0}

    def download(self, *args, cwd=None, **env):
        return self.kyo("download", "J", *args, cwd=cwd or self.work, **env)

    def mode(self, name):
        return os.lstat(os.path.join(self.work, name)).st_mode

    def test_output_onto_what_is_not_a_regular_file(self):
        self.serve()
        os.mkfifo(os.path.join(self.work, "pipe"))
        reader = os.open(os.path.join(self.work, "pipe"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        os.symlink("pipe", os.path.join(self.work, "to-pipe"))
        os.mknod(os.path.join(self.work, "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(self.work, "sock"))
        os.makedirs(os.path.join(self.work, "folder"))
        with open(os.path.join(self.work, "plain.srt"), "wb") as f:
            f.write(b"old")
        os.symlink("plain.srt", os.path.join(self.work, "to-plain"))
        cases = [  # --output, status, error, kind check of the path afterwards, what the reader gets
            ("pipe", 0, "", stat.S_ISFIFO, SRT),
            ("to-pipe", 0, "", stat.S_ISLNK, SRT),
            ("null", 0, "", stat.S_ISCHR, b""),
            ("sock", 7, "a socket", stat.S_ISSOCK, b""),
            ("folder", 7, "a folder", stat.S_ISDIR, b""),
            ("to-plain", 0, "", stat.S_ISLNK, b""),
        ]
        for name, status, kind, check, received in cases:
            path = os.path.join(self.work, name)
            rc, out, err = self.download("--output", name)
            expected_err = NOT_A_FILE % (path, kind) if kind else ""
            self.assertEqual((rc, out, err), (status, path + "\n" if status == 0 else "", expected_err), name)
            self.assertTrue(check(self.mode(name)), name)
            try:
                got = os.read(reader, 1 << 16)
            except BlockingIOError:
                got = b""
            self.assertEqual(got, received, name)
        self.assertTrue(stat.S_ISFIFO(self.mode("pipe")))
        with open(os.path.join(self.work, "plain.srt"), "rb") as f:
            self.assertEqual(f.read(), SRT)  # a link to a file: the file it names is replaced
        self.assertEqual(sorted(os.listdir(self.work)),
                         ["folder", "null", "pipe", "plain.srt", "sock", "to-pipe", "to-plain"])
        # Standard output itself: the result alone, without the path line.
        rc, out, err = self.download("--output", "/dev/stdout")
        self.assertEqual((rc, out, err), (0, SRT.decode(), ""))

    def test_no_part_of_a_result_under_its_name_without_links_or_no_replace_rename(self):
        body = bytes(range(256)) * 4096  # 1 MiB: many chunks for any copy
        self.serve(body)
        shim = {"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_NO_LINKS": "1",
                "KYO_SHIM_FOLDER": self.work}
        # Killed at the second write into the folder: nothing under the final
        # name may hold less than the whole result.
        rc, out, err = self.download(KYO_SHIM_SIGNAL_AT="write:2:%d" % signal.SIGKILL, **shim)
        for name in os.listdir(self.work):
            if not name.startswith(".kyo-output-"):
                with open(os.path.join(self.work, name), "rb") as f:
                    self.assertEqual(f.read(), body, name)
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))
        rc, out, err = self.download(**shim)
        self.assertEqual((rc, out, err), (0, os.path.join(self.work, "Movie.en.srt") + "\n", ""))
        self.assertEqual(os.listdir(self.work), ["Movie.en.srt"])
        with open(os.path.join(self.work, "Movie.en.srt"), "rb") as f:
            self.assertEqual(f.read(), body)

    def test_signals_while_saving_leave_nothing_behind(self):
        self.serve()
        shim = {"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_NO_LINKS": "1",
                "KYO_SHIM_FOLDER": self.work}
        cases = [("write:1", signal.SIGINT),  # writing the temporary file
                 ("write:1", signal.SIGTERM),
                 ("rename:1", signal.SIGHUP)]  # the name is claimed, the rename onto it not done
        for at, number in cases:
            rc, out, err = self.download(KYO_SHIM_SIGNAL_AT="%s:%d" % (at, number), **shim)
            self.assertEqual((rc, out), (-number, ""), (at, number))
            self.assertEqual(os.listdir(self.work), [], (at, number))

    def test_very_long_proposed_name(self):
        # Names up to the reply limit are taken; shortening one must not take
        # long (the run's time-out of 60 s guards against a hang only).
        self.api(job_plan=[{"status": "completed", "progress": 100, "result_file_name": "n" * (4 << 20) + ".en.srt"}])
        with open(os.path.join(self.work, "movie.mkv"), "wb") as f:
            f.write(b"media")
        rc, out, err = self.kyo("submit", "movie.mkv", "--wait", cwd=self.work)
        self.assertEqual((rc, out), (0, os.path.join(self.work, "n" * (255 - 7 - 7) + ".en.srt\n")), err)
        self.assertEqual(len(os.listdir(self.work)), 2)

    def test_printed_path_is_the_path_on_disk(self):
        self.serve(name="Movie.en.srt")
        folder = os.path.join(self.tmp, "tab\tand trailing space ")
        os.makedirs(folder)
        rc, out, err = self.download(cwd=folder)
        self.assertEqual((rc, out, err), (0, os.path.join(folder, "Movie.en.srt") + "\n", ""))
        rc, out, err = self.download("--output", "out.srt ", cwd=folder)
        self.assertEqual((rc, out, err), (0, os.path.join(folder, "out.srt ") + "\n", ""))
        self.assertEqual(sorted(os.listdir(folder)), ["Movie.en.srt", "out.srt "])


if __name__ == "__main__":
    main()
