// Starts the S3 server on 127.0.0.1 with one bucket and its store in a scratch folder,
// then prints "ready". argv: port, store folder, bucket. Its key pair is S3RVER/S3RVER.
const S3rver = require('@20minutes/s3rver');

const [port, directory, bucket] = process.argv.slice(2);
const server = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory,
  silent: true,
  vhostBuckets: false,
  configureBuckets: [{ name: bucket }],
});
server.run().then(() => console.log('ready'), (err) => {
  console.error(err);
  process.exit(1);
});
