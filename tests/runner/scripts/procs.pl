# fork, waitpid, kill and alarm in perl with its core alone.
$| = 1;
print "start\n";
my $pid = fork();
exit 3 if $pid == 0;
waitpid($pid, 0);
print "child exit: ", $? >> 8, "\n";

pipe(my $r, my $w);
$pid = fork();
if ($pid == 0) {
    close $r;
    $SIG{TERM} = sub { exit 7 };
    syswrite $w, "r";
    while (1) { }
}
close $w;
sysread $r, my $b, 1;
kill 'TERM', $pid;
waitpid($pid, 0);
print "trapped child: ", $? >> 8, "\n";

$pid = fork();
if ($pid == 0) { while (1) { } }
kill 'KILL', $pid;
waitpid($pid, 0);
print "killed child: signal ", $? & 127, "\n";
print "reaped: ", waitpid(-1, 0), "\n";

eval {
    local $SIG{ALRM} = sub { die "alarm\n" };
    alarm 1;
    while (1) { }
};
print "busy loop ended by: $@";

my $got = 0;
$SIG{USR1} = sub { $got++ };
kill 'USR1', $$;
print "usr1 to self: $got\n";
